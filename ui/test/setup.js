// The jsdom that still runs on Node.js 18 (26.x) has no Blob.text(), which every engine
// the page runs in has. This one decodes the blob's bytes as UTF-8, as Blob.text() does,
// and resolves at once like the real one (jsdom's FileReader would take several turns
// of the event loop).
import { implForWrapper } from 'jsdom/lib/jsdom/living/generated/utils.js';

if (typeof Blob.prototype.text !== 'function') {
  Blob.prototype.text = function text() {
    return Promise.resolve(new TextDecoder().decode(implForWrapper(this)._buffer));
  };
}

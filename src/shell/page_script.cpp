#include "shell/parts.h"

namespace velkor::shell {

// Runs before any script of every frame, in the page's own world. The page reaches the
// host through window.webkit.messageHandlers.velkor.postMessage, as it would reach a
// script message handler, but the handler itself lives in the bridge world below, out
// of reach of any script of any page: a call goes there as a "velkor-call" event on the
// window, its answer comes back as a "velkor-answer" event, both as JSON text. Messages
// are passed through JSON first: every call must be answered, also one WebKit could not
// copy (a function, a symbol). alert() shows its text through the message box and
// returns at once. The host hands each event to __velkor_event as JSON text, an argument
// of the call; the page's listeners get it as the detail of a "velkor-event" on the window.
const char* const document_start_script = R"JS((() => {
  Object.defineProperty(window, "__velkor_event", {
    value: function __velkor_event(text) {
      window.dispatchEvent(new CustomEvent("velkor-event", { detail: JSON.parse(text) }));
    },
  });
  const waiting = new Map();
  let last = 0;
  window.addEventListener("velkor-answer", (event) => {
    if (typeof event.detail !== "string") return;
    let answer;
    try {
      answer = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const pending = waiting.get(answer.id);
    if (!pending) return;
    waiting.delete(answer.id);
    if (answer.ok) pending.resolve(answer.value);
    else pending.reject(new Error(answer.error));
  });
  function postMessage(message) {
    let copy;
    try {
      copy = JSON.stringify(message) ?? "null";
    } catch (e) {
      return Promise.reject(new Error("invalid call: " + e.message));
    }
    const id = ++last;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent("velkor-call", { detail: '{"id":' + id + ',"message":' + copy + "}" }));
    });
  }
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { velkor: { postMessage } } } });
  window.alert = function alert(message) {
    const text = arguments.length ? String(message) : "";
    window.webkit.messageHandlers.velkor
      .postMessage({ call: "host.message", args: { message: text } })
      .catch(() => {});
  };
})();)JS";

const char* const bridge_world = "velkor-bridge";

// Runs before any script of every frame, in the bridge world, where the velkor handler
// is and no page's script runs. It hands each call on with the address of the frame it
// came from, read here where no page can change what it says.
const char* const bridge_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.velkor;
  window.addEventListener("velkor-call", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const answer = (reply) =>
      window.dispatchEvent(new CustomEvent("velkor-answer", { detail: JSON.stringify({ id: call.id, ...reply }) }));
    handler.postMessage({ frame: String(location.href), message: call.message }).then(
      (value) => answer({ ok: true, value }),
      (error) => answer({ ok: false, error: error instanceof Error ? error.message : String(error) }),
    );
  });
})();)JS";

}  // namespace velkor::shell

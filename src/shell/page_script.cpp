#include "shell/parts.h"

namespace velkor::shell {

// Runs before any script of the page. Messages are passed through JSON first: WebKit
// never answers a message it cannot copy (a function, a symbol), and every call must be
// answered. alert() shows its text through the message box and returns at once.
// The host hands each event to __velkor_event as JSON text, an argument of the call; the
// page's listeners get it as the detail of a "velkor-event" on the window.
const char* const document_start_script = R"JS((() => {
  Object.defineProperty(window, "__velkor_event", {
    value: function __velkor_event(text) {
      window.dispatchEvent(new CustomEvent("velkor-event", { detail: JSON.parse(text) }));
    },
  });
  const handler = window.webkit.messageHandlers.velkor;
  const post = handler.postMessage;
  Object.defineProperty(handler, "postMessage", {
    value: function postMessage(message) {
      let copy;
      try {
        copy = JSON.parse(JSON.stringify(message) ?? "null");
      } catch (e) {
        return Promise.reject(new Error("invalid call: " + e.message));
      }
      return post.call(handler, copy);
    },
  });
  window.alert = function alert(message) {
    const text = arguments.length ? String(message) : "";
    window.webkit.messageHandlers.velkor
      .postMessage({ call: "host.message", args: { message: text } })
      .catch(() => {});
  };
})();)JS";

}  // namespace velkor::shell

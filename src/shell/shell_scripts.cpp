/*
 * Builds the JavaScript that lets the page call the shell. The core script joins one transport,
 * which supplies `send`, to the shared code that calls it, and publishes `__SHELL__`. The other
 * two scripts find that object on `window` and use its `__post`, so the core must run first.
 */
#include "shell/shell_scripts.h"

namespace velmora::shell {

namespace {

constexpr const char* kWebKitTransport = R"JS(
  const send = (text) => window.webkit.messageHandlers.velmora.postMessage(text);
)JS";

// The relative address resolves against the page's own, so the POST carries the token:
// /TOKEN/index.html leads to /TOKEN/invoke.
constexpr const char* kHttpTransport = R"JS(
  const send = (text) =>
    fetch("invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: text })
      .then((response) => response.text());
)JS";

// Starting from Promise.resolve() turns a throw in JSON.stringify or `send` into a rejection. The
// second handler sees only those failures, so a `reply.error` thrown by the first passes on
// unchanged. `invoke` and `__post` are read-only, yet the object stays open for the later scripts
// to add to.
constexpr const char* kCore = R"JS(
  const errorText = (e) => (typeof e === "string" ? e : e && e.message ? e.message : String(e));
  const post = (message) =>
    Promise.resolve()
      .then(() => send(JSON.stringify(message)))
      .then(
        (replyText) => {
          const reply = JSON.parse(replyText);
          if (reply.ok) return reply.value;
          throw reply.error;
        },
        (e) => {
          throw errorText(e);
        },
      );
  const shell = {};
  Object.defineProperty(shell, "invoke", {
    value: (name, args) => post({ op: "invoke", name: String(name), args: args === undefined ? {} : args }),
    enumerable: true,
  });
  Object.defineProperty(shell, "__post", { value: post });
  Object.defineProperty(window, "__SHELL__", { value: shell, enumerable: true });
)JS";

// The function scope lets each script declare `shell` or `send` without clashing with globals or
// with another script.
std::string wrap(const std::string& body) { return "(function () {\n  \"use strict\";\n" + body + "})();\n"; }

}  // namespace

std::string core_script(Transport transport) {
    return wrap(std::string(transport == Transport::WebKitMessage ? kWebKitTransport : kHttpTransport) +
                kCore);
}

// `alert` returns before the box is closed. A promise is always truthy, so page code must await
// `confirm` to learn the answer.
std::string dialog_script() {
    return wrap(R"JS(
  const shell = window.__SHELL__;
  if (!shell) return;
  shell.pickFolder = (options) => {
    const o = options || {};
    const message = { op: "pickFolder", title: String(o.title || "") };
    if (o.defaultPath) message.defaultPath = String(o.defaultPath);
    return shell.__post(message);
  };
  window.alert = (text) => {
    shell.__post({ op: "message", text: String(text === undefined ? "" : text) }).catch(() => undefined);
  };
  window.confirm = (text) =>
    shell.__post({ op: "confirm", text: String(text === undefined ? "" : text) }).then((yes) => yes === true);
)JS");
}

// `closest` finds the link even when the click lands on an element inside it, and `link.href` is
// the absolute form, so the scheme test also works for relative links.
std::string url_opener_script() {
    return wrap(R"JS(
  const shell = window.__SHELL__;
  if (!shell) return;
  shell.openUrl = (url) => shell.__post({ op: "openUrl", url: String(url) });
  // A plain left click on a web, mail or telephone link that would open a new window goes to the
  // desktop's handler instead; the window itself never leaves the page.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const newWindow = link.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || !/^(https?|mailto|tel):/i.test(link.href)) return;
    event.preventDefault();
    shell.openUrl(link.href).catch((e) => console.error("openUrl", e));
  });
)JS");
}

}  // namespace velmora::shell

// The scripts the shell runs in the page before the page's own scripts. The core script defines the
// global `__SHELL__` with `invoke`; the dialog script adds `pickFolder` and replaces the page's alert and
// confirm with native boxes (confirm answers with a promise); the URL-opener script adds `openUrl` and
// hands links that would open a new window to the desktop. The last two do nothing without `__SHELL__`.
//
// Every call travels as one JSON text {"op", ...} and is answered with one JSON text
// {"ok":true,"value":...} or {"ok":false,"error":"..."}; a failed call rejects with the plain error text.
#pragma once

#include <string>

namespace velmora::shell {

enum class Transport {
    WebKitMessage,  // the desktop window: a script message handler with reply
    HttpPost,       // the test bridge: POST to "invoke" beside the page
};

std::string core_script(Transport transport);
std::string dialog_script();
std::string url_opener_script();

}  // namespace velmora::shell

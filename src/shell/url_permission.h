// Which addresses the page may ask the desktop to open: mail, telephone and web links only.
#pragma once

#include <string_view>

namespace velmora::shell {

// True for "mailto:*", "tel:*", "http://*" and "https://*" (scheme compared without case).
bool url_may_be_opened(std::string_view url);

}  // namespace velmora::shell

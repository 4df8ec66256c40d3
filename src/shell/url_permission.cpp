/*
 * Matches the start of an address against four allowed prefixes.
 */
#include "shell/url_permission.h"

#include <array>

#include "common/text.h"

namespace velmora::shell {

bool url_may_be_opened(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
    const std::string lower = ascii_lower(url.substr(0, 8));
    for (auto prefix : kPrefixes) {
        if (lower.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace velmora::shell

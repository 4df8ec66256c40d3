#include "common/sys_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::string sys_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

std::string last_sys_error() { return sys_error_text(errno); }

}  // namespace velmora

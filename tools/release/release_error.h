// How the release tool gives up: it throws, so that every folder and file it made for the attempt is
// removed on the way out to main, which prints the text and ends with a non-zero status.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora::release {

struct ReleaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& text) { throw ReleaseError(text); }

}  // namespace velmora::release

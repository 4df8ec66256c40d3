// Names of new recording files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// "velmora-recording-YYYYMMDD-HHMMSS.<extension>" for a UTC time in whole seconds since 1970
// (negative counts as 0); `suffix` > 0 adds "-<suffix>" before the extension.
std::string recording_file_name(int64_t unix_seconds, std::string_view extension, unsigned suffix = 0);

// Creates `folder` with its parents (a failure is left to the file creation to report), names the file
// after the current UTC time and reserves it by creating it empty and exclusively: when the name is
// taken (two starts within one second) it tries "-1", "-2", ... so an existing recording is never
// overwritten. Never fails: when the reservation fails for another reason the plain name is answered
// and whoever opens it reports the error.
std::filesystem::path recording_file_path(const std::filesystem::path& folder, std::string_view extension);

}  // namespace velmora

// The text of a libarchive failure while writing: its own message, and the system's text of the error
// behind it, so that a full disk says so rather than only "Write error". (Read failures carry format
// codes in the same place, which read as unrelated system errors; they keep the message alone.)
#pragma once

#include <archive.h>

#include <string>

#include "common/sys_error.h"

namespace velmora::update {

inline std::string archive_failure_text(archive* a) {
    const char* text = archive_error_string(a);
    std::string out = text ? text : "unbekannter Fehler";
    if (const int error = archive_errno(a); error > 0) out += ": " + sys_error_text(error);
    return out;
}

}  // namespace velmora::update

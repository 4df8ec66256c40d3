/*
 * Keeps one text per thread; a pointer from last_error holds only until that thread sets its next
 * text or ends.
 */
#include "vst3/bridge/last_error.h"

#include <string>

namespace velmora::vst3 {
namespace {
thread_local std::string last_error_text;
}

void set_last_error(const char* text) { last_error_text = text ? text : ""; }

const char* last_error() { return last_error_text.c_str(); }

}  // namespace velmora::vst3

extern "C" const char* vel_vst3_last_error(void) { return velmora::vst3::last_error(); }

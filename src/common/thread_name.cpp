#include "common/thread_name.h"

#include <pthread.h>

namespace velmora {

std::string os_thread_name(std::string_view name) {
    constexpr size_t kLimit = 15;
    if (name.size() <= kLimit) return std::string(name);
    size_t cut = kLimit;
    // Never end inside a multi-byte character: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace velmora

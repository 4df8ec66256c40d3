#include "audio/repeat_limiter.h"

#include <iterator>

namespace velmora {

bool RepeatLimiter::allow(const std::string& text, Clock::time_point now) {
    auto it = last_.find(text);
    if (it != last_.end() && now - it->second < interval_) return false;
    // Texts that carry changing details would pile up; forget those whose interval is over.
    if (last_.size() >= 32) {
        for (auto old = last_.begin(); old != last_.end();)
            old = now - old->second >= interval_ ? last_.erase(old) : std::next(old);
    }
    last_[text] = now;
    return true;
}

}  // namespace velmora

#include "audio/source_ring.h"

#include <bit>

namespace velmora {

SourceRing::SourceRing(size_t limit)
    : limit_(limit), mask_(std::bit_ceil(limit) - 1), slots_(new float[mask_ + 1]()) {}

}  // namespace velmora

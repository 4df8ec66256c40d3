#include "audio/source_ring.h"

#include <bit>

namespace velmora {

// The slots are left unset: only published slots are ever read, and zeroing up to 2 MiB would
// touch every page of it at once.
SourceRing::SourceRing(size_t limit)
    : limit_(limit),
      mask_(std::bit_ceil(limit) - 1),
      slots_(std::make_unique_for_overwrite<float[]>(mask_ + 1)) {}

}  // namespace velmora

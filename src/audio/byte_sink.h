// Somewhere encoded bytes are written to (a buffered file in the program, a scripted sink in tests).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace velmora {

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Takes all of `data` or fails with a system error text.
    virtual Status write(std::span<const uint8_t> data) = 0;
};

}  // namespace velmora

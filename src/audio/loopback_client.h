// The capture side of a process loopback as the capture thread sees it: a client that is started,
// polled for the size of the next packet, asked for that packet, told when the packet is done with,
// and stopped. The sound server's implementation queues packets of mixed audio; tests drive the
// capture thread with a scripted client to reach the failures the server never produces.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace velmora {

// Which streams a process loopback takes: those of the process tree, or all others.
enum class LoopbackMode { IncludeTree, ExcludeTree };

// One packet of interleaved stereo float samples (frames x 2), valid until release_buffer.
struct LoopbackBuffer {
    const float* data = nullptr;
    uint32_t frames = 0;
    bool silent = false;  // the packet holds silence; its data need not be read
};

class LoopbackClient {
  public:
    virtual ~LoopbackClient() = default;
    virtual Status start() = 0;
    // Frames of the next packet; 0 when none is ready.
    virtual Result<uint32_t> next_packet_size() = 0;
    virtual Result<LoopbackBuffer> get_buffer() = 0;
    virtual void release_buffer(uint32_t frames) = 0;
    virtual void stop() = 0;
};

}  // namespace velmora

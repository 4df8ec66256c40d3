// Opus encoding with libopus: the encoder set-up and the Opus encoder thread.
#pragma once

#include <cstdint>

#include "audio/encoder_thread.h"
#include "common/result.h"

struct OpusEncoder;

namespace velmora {

inline constexpr uint32_t kOpusSampleRate = 48000;
inline constexpr size_t kOpusFrameSamples = 960;  // per channel: 20 ms at 48000 Hz
inline constexpr uint32_t kOpusMinKbps = 6;
inline constexpr uint32_t kOpusMaxKbps = 510;

// A libopus encoder at 48000 Hz for 1 or 2 channels, application "audio", `kbps` x 1000 bit/s; no
// other setting is made.
class OpusCodec {
  public:
    static Result<OpusCodec> create(uint16_t channels, uint32_t kbps);

    OpusCodec(OpusCodec&& o) noexcept : encoder_(o.encoder_) { o.encoder_ = nullptr; }
    OpusCodec& operator=(OpusCodec&&) = delete;
    OpusCodec(const OpusCodec&) = delete;
    ~OpusCodec();

    OpusEncoder* get() const { return encoder_; }

  private:
    explicit OpusCodec(OpusEncoder* encoder) : encoder_(encoder) {}
    OpusEncoder* encoder_;
};

// "opus_xxx: <libopus text> (<code>)" for a failed libopus call.
std::string opus_error_text(const char* call, int code);

// The Opus thread body: it creates its file itself (a file that cannot be created is logged and the
// encoding goes on without it) and writes it as Ogg-Opus.
void opus_encoder_thread(EncoderThreadIo io, OpusCodec codec);

}  // namespace velmora

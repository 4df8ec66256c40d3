// MP3 encoding with LAME: the encoder set-up and the MP3 encoder thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffered_file.h"
#include "audio/encoder_thread.h"
#include "common/result.h"

struct lame_global_struct;

namespace velmora {

inline constexpr uint32_t kMp3SampleRate = 44100;

bool is_supported_mp3_bitrate(uint32_t kbps);

// Names of negative LAME results as the messages show them: set-up calls and encode calls give the
// same numbers different meanings.
std::string lame_setup_error_name(int result);
std::string lame_encode_error_name(int result);

// An initialised LAME context for 16-bit input at 44100 Hz: `channels` (1 or 2), constant `kbps`,
// quality 5, output rate 44100 Hz (set explicitly: LAME's default would drop low bitrates to 24 or
// 32 kHz, and the stream announces 44100). Everything else stays at LAME's defaults.
class LameEncoder {
  public:
    static Result<LameEncoder> create(uint16_t channels, uint32_t kbps);

    LameEncoder(LameEncoder&& o) noexcept : flags_(o.flags_) { o.flags_ = nullptr; }
    LameEncoder& operator=(LameEncoder&&) = delete;
    LameEncoder(const LameEncoder&) = delete;
    ~LameEncoder();

    lame_global_struct* get() const { return flags_; }

  private:
    explicit LameEncoder(lame_global_struct* flags) : flags_(flags) {}
    lame_global_struct* flags_;
};

// The MP3 thread body. The output file is `io.recording` when that holds one, else `file`, created by
// name from `io.path`.
void mp3_encoder_thread(EncoderThreadIo io, LameEncoder lame, std::unique_ptr<BufferedFileWriter> file);

}  // namespace velmora

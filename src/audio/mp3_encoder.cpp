#include "audio/mp3_encoder.h"

#include <fmt/format.h>
#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/channel_select.h"
#include "audio/log_target.h"
#include "audio/mp3_frame_ends.h"
#include "audio/network_output.h"
#include "audio/resampler.h"
#include "audio/sample_convert.h"
#include "common/log.h"

namespace velmora {
namespace {

constexpr std::array<uint32_t, 7> kMp3Bitrates = {64, 96, 128, 160, 192, 256, 320};
constexpr size_t kInitialMp3Buffer = 32768;
constexpr size_t kFlushMp3Buffer = 16384;

std::string other(int result) { return fmt::format("Other({})", result); }

// LAME prints its own remarks on standard error by default ("strange error flushing buffer" when a
// flush finds nothing to encode); they go to the log instead, where the filter decides.
void lame_report(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    log::debug(kEncoderLog, "LAME: {}", line);
}

// Room LAME asks for: 1.25 x samples + 7200 bytes.
size_t mp3_buffer_bound(size_t frames) { return frames + (frames + 3) / 4 + 7200; }

}  // namespace

bool is_supported_mp3_bitrate(uint32_t kbps) {
    return std::find(kMp3Bitrates.begin(), kMp3Bitrates.end(), kbps) != kMp3Bitrates.end();
}

std::string lame_setup_error_name(int result) {
    switch (result) {
        case -1:
            return "Generic";
        case -10:
            return "NoMem";
        case -11:
            return "BadBRate";
        case -12:
            return "BadSampleFreq";
        case -13:
            return "InternalError";
        default:
            return other(result);
    }
}

std::string lame_encode_error_name(int result) {
    switch (result) {
        case -1:
            return "BufferTooSmall";
        case -2:
            return "NoMem";
        case -3:
            return "InvalidState";
        case -4:
            return "PsychoAcoustic";
        default:
            return other(result);
    }
}

Result<LameEncoder> LameEncoder::create(uint16_t channels, uint32_t kbps) {
    if (!is_supported_mp3_bitrate(kbps)) return err(fmt::format("Bitrate {} kbps nicht unterstützt", kbps));
    lame_global_flags* flags = lame_init();
    if (!flags) return err("LAME-Builder konnte nicht erzeugt werden");
    LameEncoder encoder(flags);
    lame_set_errorf(flags, lame_report);
    lame_set_debugf(flags, lame_report);
    lame_set_msgf(flags, lame_report);

    // In call order; the first negative result ends the set-up (the context closes with `encoder`).
    const auto fail = [](const char* label, int result) {
        return err(fmt::format("{}: {}", label, lame_setup_error_name(result)));
    };
    if (int r = lame_set_num_channels(flags, channels); r < 0) return fail("set_num_channels", r);
    if (int r = lame_set_in_samplerate(flags, int(kMp3SampleRate)); r < 0) return fail("set_sample_rate", r);
    if (int r = lame_set_out_samplerate(flags, int(kMp3SampleRate)); r < 0) return fail("set_sample_rate", r);
    if (int r = lame_set_brate(flags, int(kbps)); r < 0) return fail("set_brate", r);
    if (int r = lame_set_quality(flags, 5); r < 0) return fail("set_quality", r);
    if (int r = lame_init_params(flags); r < 0) return fail("LAME-Encoder-Build", r);
    return encoder;
}

LameEncoder::~LameEncoder() {
    if (flags_) lame_close(flags_);
}

void mp3_encoder_thread(EncoderThreadIo io, LameEncoder lame, std::unique_ptr<BufferedFileWriter> file) {
    const uint16_t ch = io.channels;
    log::info(kEncoderLog, "MP3-Encoder-Thread gestartet: input={} Hz, output={} Hz, {}ch, {} kbps",
              io.input_rate, kMp3SampleRate, ch, io.kbps);
    LinearResampler resampler(io.input_rate, kMp3SampleRate, ch);
    if (io.recording) file = io.recording->take_writer();
    if (file) log::info(kEncoderLog, "MP3-File-Output: {}", io.path->string());
    NetworkOutput network(std::move(io.network));

    // A file that cannot be written ends the recording visibly: the message is logged and, once the
    // file is final, kept for the commands; the file is cut back to the end of its last whole frame, so
    // that it still decodes without error. Nothing is written to it afterwards.
    Mp3FrameEnds frame_ends;
    std::optional<std::string> failure;  // the first failure of the file
    std::optional<uint64_t> kept;        // the file's length after it
    const auto write_file = [&](std::span<const uint8_t> bytes) {
        frame_ends.feed(bytes);
        Status written = file->write(bytes);
        if (written) frame_ends.forget_before(file->bytes_in_file());
        return written;
    };
    const auto give_up_file = [&](std::string message) {
        log::error(kEncoderLog, "{}", message);
        failure = std::move(message);
        if (Status cut = file->cut_to(frame_ends.last_within(file->bytes_in_file())); !cut)
            log::error(kEncoderLog, "MP3-Datei kann nicht gekürzt werden: {}", cut.error());
        kept = file->bytes_in_file();
        file.reset();
    };

    // Reused for every block; they only grow.
    std::vector<uint8_t> mp3(kInitialMp3Buffer);
    std::vector<float> narrowed, resampled;
    std::vector<int16_t> left, right;
    AudioBlock block;

    while (next_block(io, block, network)) {
        resampled.clear();
        resample_linear_into(resampler, first_channels(block, ch, narrowed), resampled);
        if (resampled.empty()) continue;

        const size_t frames = resampled.size() / ch;
        if (mp3.size() < mp3_buffer_bound(frames)) mp3.resize(mp3_buffer_bound(frames));
        if (left.size() < frames) {
            left.resize(frames);
            right.resize(frames);
        }
        int result;
        if (ch == 1) {
            floats_to_i16(std::span(resampled).first(frames), left.data());
            result = lame_encode_buffer(lame.get(), left.data(), nullptr, int(frames), mp3.data(),
                                        int(mp3.size()));
        } else {
            stereo_floats_to_i16(resampled, left.data(), right.data());
            result = lame_encode_buffer(lame.get(), left.data(), right.data(), int(frames), mp3.data(),
                                        int(mp3.size()));
        }
        if (result < 0) {
            log::error(kEncoderLog, "Encode-Fehler: {}", lame_encode_error_name(result));
            continue;
        }
        const size_t n = size_t(result);
        if (n == 0) continue;
        if (file) {
            Status written = write_file(std::span(mp3).first(n));
            if (!written) {
                give_up_file(fmt::format("MP3-File-Schreibfehler: {}", written.error()));
                break;
            }
        }
        if (network) {
            if (auto report = network.offer(mp3.data(), n)) {
                log::warn(
                    kEncoderLog,
                    "Network-Channel voll, {} Chunks in den letzten {}s gedroppt (Upload zu schwach oder "
                    "Reconnect läuft)",
                    report->dropped, report->seconds);
            }
        }
        io.bytes_written->fetch_add(n);  // dropped chunks count too
    }

    // The samples LAME still holds are encoded without padding a last frame with silence.
    if (mp3.size() < kFlushMp3Buffer) mp3.resize(kFlushMp3Buffer);
    const int flushed = lame_encode_flush_nogap(lame.get(), mp3.data(), int(mp3.size()));
    if (flushed < 0) {
        log::error(kEncoderLog, "Flush-Fehler: {}", lame_encode_error_name(flushed));
    } else if (flushed > 0) {
        const size_t n = size_t(flushed);
        if (network) network.offer_uncounted(mp3.data(), n);
        io.bytes_written->fetch_add(n);
        if (file) {
            // The last frames are lost too when they cannot be written: the file ends on the frame before.
            Status written = write_file(std::span(mp3).first(n));
            if (!written) give_up_file(fmt::format("MP3-File-Schreibfehler: {}", written.error()));
        }
    }
    if (file) {
        Status done = file->flush();
        if (!done) give_up_file(fmt::format("File-Flush-Fehler: {}", done.error()));
        file.reset();
    }
    if (failure) {
        // Without a network side the count is the recording's: what its file keeps. The failure is told
        // only now, so whoever sees it also sees the final file and count.
        if (!network) io.bytes_written->store(*kept);
        io.fault->set(std::move(*failure));
    }
    log::info(kEncoderLog, "MP3-Encoder-Thread beendet. Total: {} KB", io.bytes_written->load() / 1024);
}

}  // namespace velmora

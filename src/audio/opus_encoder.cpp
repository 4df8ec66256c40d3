/*
 * Turns blocks of float samples into 20 ms Opus packets and sends each to an Ogg file, a network
 * channel, or both. The thread body takes blocks from next_block(), narrows them to the wanted
 * channels, resamples them to 48000 Hz if needed and pushes them into a FrameSplitter, which calls
 * encode_frame with 16-bit frames. File and network are independent: an error on one is logged and
 * the other still gets the packet. After the last block the Ogg stream is closed and flushed.
 */
#include "audio/opus_encoder.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "audio/buffered_file.h"
#include "audio/channel_select.h"
#include "audio/frame_splitter.h"
#include "audio/log_target.h"
#include "audio/network_output.h"
#include "audio/ogg_opus_writer.h"
#include "audio/resampler.h"
#include "common/log.h"

namespace velmora {
namespace {

// Ample for one packet: 20 ms at the top bitrate of 510 kbps are 1275 bytes.
constexpr size_t kPacketBuffer = 4000;
constexpr int kFrameMs = 20;

}  // namespace

std::string opus_error_text(const char* call, int code) {
    return fmt::format("{}: {} ({})", call, opus_strerror(code), code);
}

Result<OpusCodec> OpusCodec::create(uint16_t channels, uint32_t kbps) {
    if (kbps < kOpusMinKbps || kbps > kOpusMaxKbps) {
        return err(fmt::format("Opus-Bitrate {} kbps ausserhalb Range (6..510)", kbps));
    }
    int error = OPUS_OK;
    OpusEncoder* encoder =
        opus_encoder_create(int(kOpusSampleRate), channels == 1 ? 1 : 2, OPUS_APPLICATION_AUDIO, &error);
    if (!encoder || error != OPUS_OK) {
        if (encoder) opus_encoder_destroy(encoder);
        return err("Opus-Encoder init: " + opus_error_text("opus_encoder_create", error));
    }
    // From here the codec owns the encoder, so the error return below frees it too.
    OpusCodec codec(encoder);
    if (int r = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(opus_int32(kbps) * 1000)); r != OPUS_OK) {
        return err("Opus set_bitrate: " + opus_error_text("opus_encoder_ctl(OPUS_SET_BITRATE)", r));
    }
    return codec;
}

// A moved-from codec holds null and frees nothing, so the encoder is destroyed once.
OpusCodec::~OpusCodec() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

// `codec` must have been created for the same channel count as io.channels: libopus reads 960
// samples for each of its own channels from every frame.
void opus_encoder_thread(EncoderThreadIo io, OpusCodec codec) {
    const uint16_t ch = io.channels;
    log::info(kEncoderLog,
              "Opus-Encoder-Thread gestartet: input={} Hz, output={} Hz, {}ch, {} kbps, frame={} ms",
              io.input_rate, kOpusSampleRate, ch, io.kbps, kFrameMs);
    if (io.input_rate != kOpusSampleRate) {
        log::info(kEncoderLog, "Opus-Resampling aktiv: {} Hz → {} Hz", io.input_rate, kOpusSampleRate);
    }
    LinearResampler resampler(io.input_rate, kOpusSampleRate, ch);
    // Counts interleaved samples of all channels: 1920 for stereo.
    const size_t frame_samples = ch * kOpusFrameSamples;
    FrameSplitter frames(frame_samples);
    std::vector<float> resampled;
    std::vector<uint8_t> packet(kPacketBuffer);
    std::vector<float> narrowed;
    NetworkOutput network(std::move(io.network));

    // `ogg` keeps a reference to `*file`, so it is declared after it and destroyed before it.
    std::unique_ptr<BufferedFileWriter> file;
    std::unique_ptr<OggOpusWriter> ogg;
    // A recording that already exists takes precedence; its file is written through the open
    // descriptor and io.path then serves only the log line.
    if (io.recording) {
        file = io.recording->take_writer();
    } else if (io.path) {
        auto created = BufferedFileWriter::create(*io.path);
        if (created)
            file = std::move(*created);
        else
            log::error(kEncoderLog, "Opus-Datei kann nicht erstellt werden: {}", created.error());
    }
    if (file) {
        log::info(kEncoderLog, "Opus-File-Output (Ogg-Opus): {} ({} ch, {} Hz, 20 ms Frames)",
                  io.path->string(), ch, kOpusSampleRate);
        ogg =
            std::make_unique<OggOpusWriter>(*file, ogg_serial_now(), kOpusSampleRate, kOpusFrameSamples, ch);
    }

    auto encode_frame = [&](std::span<const int16_t> pcm) {
        // libopus wants the frame size per channel, not the total sample count.
        const opus_int32 m = opus_encode(codec.get(), pcm.data(), int(kOpusFrameSamples), packet.data(),
                                         opus_int32(packet.size()));
        if (m < 0) {
            log::error(kEncoderLog, "Opus encode error: {}", opus_error_text("opus_encode", m));
            return;
        }
        // A view into `packet`, which the next frame overwrites; the network gets a chunk of its
        // own built from these bytes.
        const auto bytes = std::span<const uint8_t>(packet).first(size_t(m));
        if (ogg) {
            Status written = ogg->write_opus_packet(bytes);
            if (!written) log::error(kEncoderLog, "Ogg-Opus-File-Schreibfehler: {}", written.error());
        }
        if (network) {
            if (auto report = network.offer(bytes.data(), bytes.size())) {
                log::warn(kEncoderLog, "Opus Network-Channel voll — {} Frames in {}s gedroppt",
                          report->dropped, report->seconds);
            }
        }
        // Counts encoded payload, without Ogg overhead, whether or not an output accepted it.
        io.bytes_written->fetch_add(size_t(m));
    };

    AudioBlock block;
    while (next_block(io, block, network)) {
        std::span<const float> samples = first_channels(block, ch, narrowed);
        if (io.input_rate != kOpusSampleRate) {  // at 48000 Hz the samples pass through as they are
            // The resampler appends to its output, so the previous block has to be cleared first.
            // Its own state carries over, which keeps the signal continuous across blocks.
            resampled.clear();
            resample_linear_into(resampler, samples, resampled);
            samples = resampled;
        }
        frames.push(samples, encode_frame);
    }

    // Samples short of a whole frame (frames.pending()) are discarded.
    if (ogg) {
        // The closing page carries no packets, only the end-of-stream flag. The flush follows only
        // if that page was written, so a single error is logged.
        Status closed = ogg->write_ogg_page({}, kOggEndOfStream, kOggNoPacketGranule);
        if (closed) closed = file->flush();
        if (!closed) log::error(kEncoderLog, "Ogg-Opus-File-Close-Fehler: {}", closed.error());
        ogg.reset();
        file.reset();
    }
    log::info(kEncoderLog, "Opus-Encoder-Thread beendet. Total: {} KB", io.bytes_written->load() / 1024);
}

}  // namespace velmora

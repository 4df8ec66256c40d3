#include "audio/encoder.h"

#include <fmt/format.h>

#include <system_error>

#include "audio/buffered_file.h"
#include "audio/log_target.h"
#include "audio/mp3_encoder.h"
#include "audio/opus_encoder.h"
#include "common/log.h"
#include "common/sys_error.h"

namespace velmora {

EncoderOutput EncoderOutput::file(std::filesystem::path p) { return EncoderOutput{std::move(p), {}, {}}; }

EncoderOutput EncoderOutput::recording_file(RecordingFile created) {
    std::filesystem::path p = created.path();
    return EncoderOutput{std::move(p), {}, std::make_unique<RecordingFile>(std::move(created))};
}

EncoderOutput EncoderOutput::to_network(Sender<EncodedChunk> sender) {
    return EncoderOutput{std::nullopt, std::move(sender), {}};
}

EncoderOutput EncoderOutput::both(Sender<EncodedChunk> sender, std::filesystem::path p) {
    return EncoderOutput{std::move(p), std::move(sender), {}};
}

EncoderHandle::~EncoderHandle() {
    if (stop) stop->store(true);
    if (input && thread.joinable()) wake_encoder_thread(input);
    if (thread.joinable()) thread.join();
    // `input` goes only now, after the join: the thread ends through the stop flag, not by a
    // disconnect that would first make it encode everything still queued.
}

void drop_encoder_handle(std::unique_ptr<EncoderHandle> handle) { handle.reset(); }

namespace {

// Runs a thread body so that an exception ends the encoder thread, not the program; the handle then
// tells that it failed.
template <typename Body>
void guarded(EncoderFault& fault, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::string message = fmt::format("Encoder-Thread abgebrochen: {}", e.what());
        log::error(kEncoderLog, "{}", message);
        fault.set(std::move(message));
    }
}

// "Kann MP3-Datei '{}' nicht öffnen: {}" when the file cannot be created.
Result<std::unique_ptr<BufferedFileWriter>> create_mp3_file(const std::filesystem::path& path) {
    auto created = BufferedFileWriter::create(path);
    if (created) return created;
    std::string message = fmt::format("Kann MP3-Datei '{}' nicht öffnen: {}", path.string(), created.error());
    log::error(kEncoderLog, "{}", message);
    return err(std::move(message));
}

}  // namespace

Result<std::unique_ptr<EncoderHandle>> start_encoder_thread(uint32_t input_rate, uint16_t channels,
                                                            uint32_t kbps, EncoderCodec codec,
                                                            EncoderOutput output) {
    channels = channels > 2 ? 2 : channels;

    // Everything that can fail comes first; on a failure `output` goes with this frame.
    std::optional<OpusCodec> opus;
    std::optional<LameEncoder> lame;
    std::unique_ptr<BufferedFileWriter> mp3_file;
    if (codec == EncoderCodec::Opus) {
        auto created = OpusCodec::create(channels, kbps);
        if (!created) return err(created.error());
        opus.emplace(std::move(*created));
    } else {
        auto created = LameEncoder::create(channels, kbps);
        if (!created) return err(created.error());
        lame.emplace(std::move(*created));
        if (input_rate != kMp3SampleRate) {
            log::info(kEncoderLog, "Sample-Rate-Konvertierung aktiv: {} Hz (Device) → {} Hz (MP3)",
                      input_rate, kMp3SampleRate);
        }
        // The file is created here, not in the thread, so that a recording that cannot be written
        // fails the start instead of answering ok and writing nothing.
        if (output.path && !output.recording) {
            auto file = create_mp3_file(*output.path);
            if (!file) return err(file.error());
            mp3_file = std::move(*file);
        }
    }

    auto handle = std::make_unique<EncoderHandle>();
    handle->output_path = output.path;
    handle->stop = std::make_shared<std::atomic<bool>>(false);
    handle->bytes_written = std::make_shared<std::atomic<uint64_t>>(0);
    handle->fault = std::make_shared<EncoderFault>();
    auto [input, receiver] = make_channel<AudioBlock>(kEncoderInputCapacity, kEncoderInputWakeAt);

    EncoderThreadIo io;
    io.input = std::move(receiver);
    io.network = std::move(output.network);
    io.path = std::move(output.path);
    io.recording = std::move(output.recording);
    io.stop = handle->stop;
    io.bytes_written = handle->bytes_written;
    io.fault = handle->fault;
    io.input_rate = input_rate;
    io.channels = channels;
    io.kbps = kbps;

    try {
        if (opus) {
            handle->thread = std::thread([io = std::move(io), opus = std::move(*opus)]() mutable {
                auto fault = io.fault;
                guarded(*fault, [&] { opus_encoder_thread(std::move(io), std::move(opus)); });
            });
        } else {
            handle->thread = std::thread([io = std::move(io), lame = std::move(*lame),
                                          file = std::move(mp3_file)]() mutable {
                auto fault = io.fault;
                guarded(*fault, [&] { mp3_encoder_thread(std::move(io), std::move(lame), std::move(file)); });
            });
        }
    } catch (const std::system_error& e) {
        return err(fmt::format("Encoder-Thread konnte nicht gestartet werden: {}",
                               sys_error_text(e.code().value())));
    }
    handle->input = std::move(input);
    return handle;
}

}  // namespace velmora

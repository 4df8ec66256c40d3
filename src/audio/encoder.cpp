#include "audio/encoder.h"

#include <system_error>

#include <fmt/format.h>

#include "audio/buffered_file.h"
#include "audio/log_target.h"
#include "audio/mp3_encoder.h"
#include "audio/opus_encoder.h"
#include "common/log.h"
#include "common/sys_error.h"

namespace velmora {

EncoderOutput EncoderOutput::file(std::filesystem::path p) { return EncoderOutput{std::move(p), {}}; }

EncoderOutput EncoderOutput::to_network(Sender<EncodedChunk> sender) {
    return EncoderOutput{std::nullopt, std::move(sender)};
}

EncoderOutput EncoderOutput::both(Sender<EncodedChunk> sender, std::filesystem::path p) {
    return EncoderOutput{std::move(p), std::move(sender)};
}

EncoderHandle::~EncoderHandle() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.join();
    // `input` goes only now, after the join: the thread ends through the stop flag, not by a
    // disconnect that would first make it encode everything still queued.
}

void drop_encoder_handle(std::unique_ptr<EncoderHandle> handle) { handle.reset(); }

Result<std::unique_ptr<EncoderHandle>> start_encoder_thread(uint32_t input_rate, uint16_t channels, uint32_t kbps,
                                                            EncoderCodec codec, EncoderOutput output) {
    channels = channels > 2 ? 2 : channels;
    auto handle = std::make_unique<EncoderHandle>();
    handle->output_path = output.path;
    handle->stop = std::make_shared<std::atomic<bool>>(false);
    handle->bytes_written = std::make_shared<std::atomic<uint64_t>>(0);

    EncoderThreadIo io;
    io.network = std::move(output.network);
    io.path = std::move(output.path);
    io.stop = handle->stop;
    io.bytes_written = handle->bytes_written;
    io.input_rate = input_rate;
    io.channels = channels;
    io.kbps = kbps;

    // Everything that can fail happens before the channel and the thread exist.
    auto [input, receiver] = make_channel<AudioBlock>(kEncoderInputCapacity);
    io.input = std::move(receiver);
    try {
        if (codec == EncoderCodec::Opus) {
            auto opus = OpusCodec::create(channels, kbps);
            if (!opus) return err(opus.error());
            handle->thread = std::thread(opus_encoder_thread, std::move(io), std::move(*opus));
        } else {
            auto lame = LameEncoder::create(channels, kbps);
            if (!lame) return err(lame.error());
            if (input_rate != kMp3SampleRate) {
                log::info(kEncoderLog, "Sample-Rate-Konvertierung aktiv: {} Hz (Device) → {} Hz (MP3)", input_rate,
                          kMp3SampleRate);
            }
            // The file is created here, so a recording that cannot be written fails the start instead
            // of answering ok and writing nothing.
            std::unique_ptr<BufferedFileWriter> file;
            if (io.path) {
                auto created = BufferedFileWriter::create(*io.path);
                if (!created) {
                    std::string message =
                        fmt::format("Kann MP3-Datei '{}' nicht öffnen: {}", io.path->string(), created.error());
                    log::error(kEncoderLog, "{}", message);
                    return err(std::move(message));
                }
                file = std::move(*created);
            }
            handle->thread = std::thread(mp3_encoder_thread, std::move(io), std::move(*lame), std::move(file));
        }
    } catch (const std::system_error& e) {
        return err(fmt::format("Encoder-Thread konnte nicht gestartet werden: {}", sys_error_text(e.code().value())));
    }
    handle->input = std::move(input);
    return handle;
}

}  // namespace velmora

// The encoder: turns processed audio blocks into MP3 or Opus for a recording file and/or the network
// channel of a running stream.
//
//   auto started = start_encoder_thread(48000, 2, 128, EncoderCodec::Mp3, EncoderOutput::file(path));
//   if (!started) return started.error();        // German message, show it unchanged
//   std::unique_ptr<EncoderHandle> handle = std::move(*started);
//   Sender<AudioBlock> to_encoder = handle->input;  // copies go to the chain worker
//   ...
//   drop_encoder_handle(std::move(handle));       // or just destroy it: stops and joins the thread
//
// The encoder thread waits for input at most 200 ms at a time; stopping wakes an idle one at once.
// A block carrying more channels than the encoder takes its first channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "audio/encoder_fault.h"
#include "audio/recording_path.h"
#include "common/audio_block.h"
#include "common/channel.h"
#include "common/result.h"

namespace velmora {

enum class EncoderCodec {
    Mp3,   // LAME, input resampled to 44100 Hz
    Opus,  // libopus at 48000 Hz, 20 ms frames (960 samples per channel)
};

// Where the encoded bytes go. MP3 files hold MP3 frames, Opus files are written as Ogg-Opus. Chunks
// for the network are offered without waiting; what does not fit is dropped (and still counted).
struct EncoderOutput {
    std::optional<std::filesystem::path> path;
    Sender<EncodedChunk> network;              // empty when the output has no network side
    std::unique_ptr<RecordingFile> recording;  // the file at `path` when it was created already

    // A file created (or truncated) by name when the encoder starts.
    static EncoderOutput file(std::filesystem::path p);
    // A recording file created already: written through its own descriptor, never opened by name.
    static EncoderOutput recording_file(RecordingFile created);
    static EncoderOutput to_network(Sender<EncodedChunk> sender);
    static EncoderOutput both(Sender<EncodedChunk> sender, std::filesystem::path p);
};

// One running encoder. Destroying it raises `stop` and joins the thread (the input sender is released
// only after the join). The handle outlives the thread when the thread ends by itself.
struct EncoderHandle {
    Sender<AudioBlock> input;                              // sending end of the encoder input channel
    std::optional<std::filesystem::path> output_path;      // the file actually written, if any
    std::shared_ptr<std::atomic<bool>> stop;               // raised on destruction
    std::shared_ptr<std::atomic<uint64_t>> bytes_written;  // encoded bytes produced so far
    std::shared_ptr<EncoderFault> fault;                   // set when the encoder ended by failing
    std::thread thread;

    EncoderHandle() = default;
    EncoderHandle(const EncoderHandle&) = delete;
    EncoderHandle& operator=(const EncoderHandle&) = delete;
    ~EncoderHandle();

    uint64_t bytes() const { return bytes_written ? bytes_written->load() : 0; }
    // The logged message of the failure that ended the encoder (a recording file that could not be
    // written, a thread that broke off); none while it runs or after an ordinary end.
    std::optional<std::string> failure() const { return fault ? fault->message() : std::nullopt; }
};

// Checks the bitrate (MP3: 64, 96, 128, 160, 192, 256, 320; Opus: 6..510 kbit/s), sets up the codec,
// creates the MP3 file of an output given by name (an MP3 file that cannot be created fails the start
// with "Kann MP3-Datei '{}' nicht öffnen: {}"), creates the input channel (capacity 128) and starts the
// thread. `channels` is clamped to 2. On failure nothing is left running and the output is released
// (a recording file created for it is removed again).
//
// A recording whose file cannot be written ends: the MP3 thread logs "MP3-File-Schreibfehler: {}" (or
// "File-Flush-Fehler: {}" at the end), cuts the file back to its last whole frame, sets `bytes_written`
// to what the file keeps (without a network side) and records the message in `fault`.
Result<std::unique_ptr<EncoderHandle>> start_encoder_thread(uint32_t input_rate, uint16_t channels,
                                                            uint32_t kbps, EncoderCodec codec,
                                                            EncoderOutput output);

// Stops and joins the encoder thread, then releases the handle. Returns when the thread has ended.
void drop_encoder_handle(std::unique_ptr<EncoderHandle> handle);

}  // namespace velmora

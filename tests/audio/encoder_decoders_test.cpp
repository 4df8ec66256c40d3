// The encoder threads end to end, checked with the real decoders: ffprobe and mpg123 for MP3,
// opusinfo, opusdec, libogg and libopus for Opus.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "audio/encoder.h"
#include "audio/encoder_thread.h"
#include "audio/network_output.h"
#include "audio_test_support.h"

namespace velmora {
namespace {

using test::read_file;
using test::run;
using test::TempDir;

constexpr double kSeconds = 2.0;

std::unique_ptr<EncoderHandle> start(uint32_t rate, uint16_t channels, uint32_t kbps, EncoderCodec codec,
                                     EncoderOutput output) {
    auto started = start_encoder_thread(rate, channels, kbps, codec, std::move(output));
    if (!started) ADD_FAILURE() << started.error();
    return started ? std::move(*started) : nullptr;
}

// ffprobe's view of a file: "codec_name", "sample_rate", "channels", "duration".
std::map<std::string, std::string> probe(const std::filesystem::path& file) {
    int code = -1;
    const std::string out =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration "
            "-of default=noprint_wrappers=1 '" +
                file.string() + "'",
            &code);
    EXPECT_EQ(code, 0) << out;
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

std::vector<int16_t> decode_raw(const std::string& command, const std::filesystem::path& raw) {
    int code = -1;
    const std::string out = run(command + " 2>&1", &code);
    EXPECT_EQ(code, 0) << command << "\n" << out;
    const auto bytes = read_file(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void expect_tone(const std::vector<int16_t>& interleaved, uint16_t channels, uint32_t rate,
                 const std::string& what) {
    ASSERT_FALSE(interleaved.empty()) << what;
    for (uint16_t c = 0; c < channels; ++c) {
        const auto mono = test::channel_of(interleaved, channels, c);
        EXPECT_GT(test::tone_share(mono, 1000.0, rate), 0.9) << what << " channel " << c;
        EXPECT_LT(test::tone_share(mono, 1500.0, rate), 0.01) << what << " channel " << c;
    }
}

struct Mp3Case {
    uint32_t kbps;
    uint16_t channels;
};

void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.kbps << " kbps, " << c.channels << " ch"; }

class Mp3Recording : public ::testing::TestWithParam<Mp3Case> {};

// A 1 kHz sine recorded at 48000 Hz: ffprobe sees a 44100 Hz MP3 of the right length and channel
// count at every bitrate, mpg123 decodes the tone back.
TEST_P(Mp3Recording, RealDecodersAgree) {
    const Mp3Case c = GetParam();
    TempDir dir;
    const auto file = dir / "rec.mp3";
    auto handle = start(48000, c.channels, c.kbps, EncoderCodec::Mp3, EncoderOutput::file(file));
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->output_path, file);
    auto bytes = handle->bytes_written;
    test::encode_all(std::move(handle), test::sine(1000, 48000, c.channels, size_t(48000 * kSeconds)),
                     c.channels);

    EXPECT_EQ(bytes->load(), std::filesystem::file_size(file)) << "every byte of the file is counted";
    auto info = probe(file);
    EXPECT_EQ(info["codec_name"], "mp3");
    EXPECT_EQ(info["sample_rate"], "44100");
    EXPECT_EQ(info["channels"], std::to_string(c.channels));
    EXPECT_NEAR(std::stod(info["duration"]), kSeconds, 0.05);

    const auto raw = dir / "rec.raw";
    const auto pcm = decode_raw("mpg123 -q -s '" + file.string() + "' > '" + raw.string() + "'", raw);
    expect_tone(pcm, c.channels, 44100, std::to_string(c.kbps) + " kbps");
    EXPECT_NEAR(double(pcm.size() / c.channels) / 44100.0, kSeconds, 0.05);
}

std::vector<Mp3Case> mp3_cases() {
    std::vector<Mp3Case> cases;
    for (uint32_t kbps : {64, 96, 128, 160, 192, 256, 320})
        for (uint16_t channels : {1, 2}) cases.push_back({kbps, channels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Bitrates, Mp3Recording, ::testing::ValuesIn(mp3_cases()), [](const auto& info) {
    return std::to_string(info.param.kbps) + "kbps_" + (info.param.channels == 1 ? "mono" : "stereo");
});

// Blocks of six channels go into a stereo encoder: the first two channels are encoded, the others
// (here a loud 3 kHz tone) are left out instead of being read as further frames.
TEST(Mp3Encoder, WideBlocksUseTheirFirstTwoChannels) {
    TempDir dir;
    const auto file = dir / "six.mp3";
    auto handle = start(48000, 2, 128, EncoderCodec::Mp3, EncoderOutput::file(file));
    ASSERT_TRUE(handle);
    const auto front = test::sine(1000, 48000, 1, 48000 * 2);
    const auto other = test::sine(3000, 48000, 1, 48000 * 2, 0.9f);
    std::vector<float> six;
    for (size_t f = 0; f < front.size(); ++f)
        for (int c = 0; c < 6; ++c) six.push_back(c < 2 ? front[f] : other[f]);
    test::encode_all(std::move(handle), six, 6);

    auto info = probe(file);
    EXPECT_EQ(info["channels"], "2");
    EXPECT_NEAR(std::stod(info["duration"]), 2.0, 0.05);
    const auto raw = dir / "six.raw";
    expect_tone(decode_raw("mpg123 -q -s '" + file.string() + "' > '" + raw.string() + "'", raw), 2, 44100,
                "6 ch");
}

// Reads every page of an Ogg file with libogg (which refuses a page whose checksum is wrong).
struct OggScan {
    size_t pages = 0, rejected = 0, begin_pages = 0;
    bool last_is_end = false;
    int64_t last_granule = 0;
    int64_t last_audio_granule = 0;
};

OggScan scan_ogg(const std::vector<uint8_t>& bytes) {
    OggScan scan;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, long(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, long(bytes.size()));
    ogg_page page;
    for (long got; (got = ogg_sync_pageseek(&sync, &page)) != 0;) {
        if (got < 0) {
            ++scan.rejected;
            continue;
        }
        ++scan.pages;
        scan.begin_pages += ogg_page_bos(&page) ? 1 : 0;
        scan.last_is_end = ogg_page_eos(&page) != 0;
        scan.last_granule = ogg_page_granulepos(&page);
        if (scan.last_granule > 0) scan.last_audio_granule = scan.last_granule;
    }
    ogg_sync_clear(&sync);
    return scan;
}

// Opus to a file (reachable only through start_encoder_thread): opusinfo accepts it, opusdec decodes
// the tone, libogg agrees with every checksum.
TEST(OpusFile, RealDecodersAgree) {
    for (uint16_t channels : {1, 2}) {
        TempDir dir;
        const auto file = dir / "stream.opus";
        auto handle = start(48000, channels, 96, EncoderCodec::Opus, EncoderOutput::file(file));
        ASSERT_TRUE(handle);
        auto bytes = handle->bytes_written;
        test::encode_all(std::move(handle), test::sine(1000, 48000, channels, size_t(48000 * kSeconds)),
                         channels);
        EXPECT_GT(bytes->load(), 0u);

        int code = -1;
        const std::string info = run("opusinfo '" + file.string() + "' 2>&1", &code);
        EXPECT_EQ(code, 0) << info;
        EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
        EXPECT_NE(info.find(channels == 1 ? "Channels: 1" : "Channels: 2"), std::string::npos) << info;

        const auto scan = scan_ogg(read_file(file));
        EXPECT_EQ(scan.rejected, 0u);
        EXPECT_EQ(scan.begin_pages, 1u);
        EXPECT_TRUE(scan.last_is_end);
        EXPECT_EQ(scan.pages, 2 + 100 + 1u) << "headers, one page per 20 ms packet, end of stream";
        EXPECT_EQ(scan.last_audio_granule, 100 * 960);
        EXPECT_EQ(scan.last_granule, -1);

        const auto raw = dir / "stream.raw";
        const auto pcm =
            decode_raw("opusdec --quiet --rate 48000 '" + file.string() + "' '" + raw.string() + "'", raw);
        expect_tone(pcm, channels, 48000, "opus " + std::to_string(channels) + " ch");
    }
}

// Every network chunk of the Opus encoder is one packet of 20 ms, also when the input is resampled.
TEST(OpusNetwork, EveryChunkDecodesTo960SamplesPerChannel) {
    for (uint32_t rate : {48000u, 44100u}) {
        for (uint16_t channels : {1, 2}) {
            auto [network, chunks] = make_channel<EncodedChunk>(1000);
            auto handle = start(rate, channels, 64, EncoderCodec::Opus, EncoderOutput::to_network(network));
            ASSERT_TRUE(handle);
            network = Sender<EncodedChunk>{};
            auto bytes = handle->bytes_written;
            test::encode_all(std::move(handle), test::sine(1000, rate, channels, rate), channels, rate / 100);

            int error = 0;
            OpusDecoder* decoder = opus_decoder_create(48000, channels, &error);
            ASSERT_EQ(error, OPUS_OK);
            std::vector<int16_t> pcm(5760 * channels), all;
            size_t count = 0, total = 0;
            EncodedChunk chunk;
            while (chunks.try_recv(chunk) == RecvStatus::Ok) {
                ++count;
                total += chunk.size();
                const int n =
                    opus_decode(decoder, chunk.data(), opus_int32(chunk.size()), pcm.data(), 5760, 0);
                ASSERT_EQ(n, 960) << "chunk " << count << " at " << rate << " Hz";
                all.insert(all.end(), pcm.begin(), pcm.begin() + n * channels);
            }
            opus_decoder_destroy(decoder);
            // One second in 20 ms packets; from 44100 Hz the resampler, one input frame behind, leaves
            // the last packet short of a few samples.
            EXPECT_EQ(count, rate == 48000 ? 50u : 49u) << rate << " Hz, " << channels << " ch";
            EXPECT_EQ(total, bytes->load());
            expect_tone(all, channels, 48000, "network opus");
        }
    }
}

// With both outputs the file and the network see the same MP3 bytes, the final flush included.
TEST(Mp3Encoder, BothOutputsCarryTheSameBytes) {
    TempDir dir;
    const auto file = dir / "both.mp3";
    auto [network, chunks] = make_channel<EncodedChunk>(kNetworkCapacity);
    std::vector<uint8_t> sent;
    std::atomic<bool> done{false};
    std::thread reader([&, &chunks = chunks] {
        EncodedChunk chunk;
        while (true) {
            const RecvStatus got = chunks.recv_timeout(chunk, std::chrono::milliseconds(50));
            if (got == RecvStatus::Ok) sent.insert(sent.end(), chunk.begin(), chunk.end());
            if (got == RecvStatus::Disconnected) break;
        }
    });
    auto handle = start(44100, 2, 192, EncoderCodec::Mp3, EncoderOutput::both(network, file));
    network = Sender<EncodedChunk>{};
    ASSERT_TRUE(handle);
    test::encode_all(std::move(handle), test::sine(1000, 44100, 2, 44100), 2);
    reader.join();
    const auto written = read_file(file);
    EXPECT_GT(written.size(), 20000u);
    EXPECT_TRUE(written == sent) << "file " << written.size() << " bytes, network " << sent.size();
}

TEST(Mp3Encoder, UnopenableFileFailsTheStart) {
    TempDir dir;
    { std::ofstream(dir / "blocker") << "x"; }
    const auto file = dir / "blocker/rec.mp3";
    test::LogCapture log;
    auto [network, chunks] = make_channel<EncodedChunk>(4);
    auto started = start_encoder_thread(48000, 2, 128, EncoderCodec::Mp3, EncoderOutput::both(network, file));
    network = Sender<EncodedChunk>{};
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "Kann MP3-Datei '" + file.string() + "' nicht öffnen: Not a directory (os error 20)");
    EncodedChunk chunk;
    EXPECT_EQ(chunks.try_recv(chunk), RecvStatus::Disconnected) << "the output is released";
    EXPECT_NE(log.text().find("error velmora_studio_lib::encoder] " + started.error()), std::string::npos)
        << log.text();
}

// A disk that is full: the MP3 thread logs the write error and ends by itself; the Opus thread logs
// every failed page and the failed close, and goes on encoding for the network.
TEST(EncoderFiles, WriteErrorsOnAFullDisk) {
    test::LogCapture log;
    {
        auto handle = start(48000, 2, 320, EncoderCodec::Mp3, EncoderOutput::file("/dev/full"));
        ASSERT_TRUE(handle);
        EXPECT_TRUE(test::feed_until_ended(*handle, test::sine(1000, 48000, 2, 48000), 2))
            << "the MP3 thread ends after a write failure";
        EXPECT_EQ(handle->failure(), "MP3-File-Schreibfehler: No space left on device (os error 28)");
        EXPECT_LT(handle->bytes(), 8192u + 4096u) << "bytes that failed to be written are not counted";
        drop_encoder_handle(std::move(handle));
    }
    {
        auto [network, chunks] = make_channel<EncodedChunk>(1000);
        auto handle = start(48000, 2, 128, EncoderCodec::Opus, EncoderOutput::both(network, "/dev/full"));
        network = Sender<EncodedChunk>{};
        ASSERT_TRUE(handle);
        test::encode_all(std::move(handle), test::sine(1000, 48000, 2, 48000), 2);
        EXPECT_EQ(chunks.len(), 50u) << "the network still gets every packet";
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("MP3-File-Schreibfehler: No space left on device (os error 28)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Ogg-Opus-File-Schreibfehler: No space left on device (os error 28)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Ogg-Opus-File-Close-Fehler: No space left on device (os error 28)"),
              std::string::npos)
        << text;
}

TEST(OpusFile, UncreatableFileLeavesTheNetworkRunning) {
    TempDir dir;
    { std::ofstream(dir / "blocker") << "x"; }
    test::LogCapture log;
    auto [network, chunks] = make_channel<EncodedChunk>(1000);
    auto handle =
        start(48000, 1, 32, EncoderCodec::Opus, EncoderOutput::both(network, dir / "blocker/x.opus"));
    network = Sender<EncodedChunk>{};
    ASSERT_TRUE(handle);
    test::encode_all(std::move(handle), test::sine(1000, 48000, 1, 48000), 1);
    EXPECT_EQ(chunks.len(), 50u);
    EXPECT_NE(log.text().find("Opus-Datei kann nicht erstellt werden: Not a directory (os error 20)"),
              std::string::npos)
        << log.text();
}

// Stopping before the first block: an MP3 file holds at most what the final flush produced, an Opus
// file only its end-of-stream page.
TEST(EncoderFiles, StopBeforeTheFirstBlock) {
    TempDir dir;
    auto mp3 = start(48000, 2, 128, EncoderCodec::Mp3, EncoderOutput::file(dir / "a.mp3"));
    ASSERT_TRUE(mp3);
    auto mp3_bytes = mp3->bytes_written;
    drop_encoder_handle(std::move(mp3));
    EXPECT_EQ(std::filesystem::file_size(dir / "a.mp3"), mp3_bytes->load());
    EXPECT_LT(mp3_bytes->load(), 2000u);

    auto opus = start(48000, 2, 128, EncoderCodec::Opus, EncoderOutput::file(dir / "a.opus"));
    ASSERT_TRUE(opus);
    drop_encoder_handle(std::move(opus));
    const auto bytes = read_file(dir / "a.opus");
    ASSERT_EQ(bytes.size(), 27u);
    const auto scan = scan_ogg(bytes);
    EXPECT_EQ(scan.rejected, 0u);
    EXPECT_EQ(scan.pages, 1u);
    EXPECT_TRUE(scan.last_is_end);
    EXPECT_EQ(scan.last_granule, -1);
}

// Stopping an encoder while it waits for input (the chain worker's copy of the input sender still
// alive) ends its thread and leaves that copy without a receiver.
TEST(EncoderLifecycle, IdleStopEndsTheThread) {
    TempDir dir;
    struct Case {
        EncoderCodec codec;
        bool file;
    };
    for (const Case c :
         {Case{EncoderCodec::Mp3, true}, Case{EncoderCodec::Mp3, false}, Case{EncoderCodec::Opus, false}}) {
        auto [network, chunks] = make_channel<EncodedChunk>(16);
        auto handle =
            start(48000, 2, 128, c.codec,
                  c.file ? EncoderOutput::file(dir / "idle.mp3") : EncoderOutput::to_network(network));
        ASSERT_TRUE(handle);
        Sender<AudioBlock> worker_copy = handle->input;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread now waits in its receive
        drop_encoder_handle(std::move(handle));
        EXPECT_TRUE(worker_copy.receiver_gone()) << "the worker's next send finds the encoder gone";
    }
}

// The stop does not wait for the receive time-out: an encoder's receive step that waits with a
// time-out of an hour ends as soon as the stop flag is raised and the thread woken as the handle does
// it. A stop that waited for the time-out would miss the generous bound by 59 minutes.
TEST(EncoderLifecycle, StopWakesAnIdleReceiveInsteadOfWaitingForItsTimeOut) {
    auto [input, receiver] = make_channel<AudioBlock>(kEncoderInputCapacity, kEncoderInputWakeAt);
    EncoderThreadIo io;
    io.input = std::move(receiver);
    io.stop = std::make_shared<std::atomic<bool>>(false);
    io.receive_timeout = std::chrono::hours(1);
    auto ended = std::async(std::launch::async, [&io] {
        NetworkOutput network{Sender<EncodedChunk>()};
        AudioBlock block;
        return next_block(io, block, network);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the receive step now waits
    io.stop->store(true);
    wake_encoder_thread(input);
    const bool woken = ended.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!woken) input = Sender<AudioBlock>();  // ends the wait, so that a failure does not take the hour
    EXPECT_TRUE(woken) << "the stop waited for the receive time-out";
    EXPECT_FALSE(ended.get()) << "no block after the stop";
}

// The streaming thread is gone but the encoder still runs: every chunk is discarded and still counted.
TEST(EncoderLifecycle, ChunksForAGoneStreamAreCounted) {
    for (EncoderCodec codec : {EncoderCodec::Mp3, EncoderCodec::Opus}) {
        auto [network, chunks] = make_channel<EncodedChunk>(kNetworkCapacity);
        { auto gone = std::move(chunks); }
        auto handle = start(48000, 2, 128, codec, EncoderOutput::to_network(network));
        network = Sender<EncodedChunk>{};
        ASSERT_TRUE(handle);
        auto bytes = handle->bytes_written;
        test::encode_all(std::move(handle), test::sine(1000, 48000, 2, 48000), 2);
        EXPECT_GT(bytes->load(), 10000u);
    }
}

}  // namespace
}  // namespace velmora

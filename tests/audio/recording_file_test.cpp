// Recording files: created exclusively and written only through the descriptor that created them, so
// a link planted at a name, or renamed over one, is never written through; and a recording that
// fills its disk ends, says why, and keeps a file that ends on a whole frame.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "audio/encoder.h"
#include "audio/mp3_frame_ends.h"
#include "audio/recording_path.h"
#include "audio_test_support.h"
#include "support/small_tmpfs.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

std::string text_of(const fs::path& file) {
    const auto bytes = read_file(file);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// What `ffmpeg -v error` says about decoding the whole file; empty for a file without a fault.
std::string ffmpeg_errors(const fs::path& file) {
    int code = -1;
    const std::string out =
        test::run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1", &code);
    return code == 0 ? out : "exit " + std::to_string(code) + ": " + out;
}

// The sizes of the last two MP3 packets ffprobe reads from a file: in a constant-bitrate stream that
// ends on a whole frame they differ by the padding byte at most, a frame that breaks off is shorter.
std::pair<int, int> last_two_packet_sizes(const fs::path& file) {
    const std::string out =
        test::run("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 '" +
                  file.string() + "' 2>&1");
    std::vector<int> sizes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            sizes.push_back(std::stoi(line));
    if (sizes.size() < 2) return {0, -1};
    return {sizes[sizes.size() - 2], sizes.back()};
}

std::vector<fs::path> regular_files(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
    return files;
}

// Two starts within one second must not share a file: the second name gets "-1", the third "-2", and
// an existing recording keeps its bytes.
TEST(RecordingFile, CreatesFolderAndNeverReusesAName) {
    TempDir dir;
    const auto folder = dir / "Music/Velmora";
    fs::path first, second, third;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(folder);
        auto a = create_recording_file(folder, "mp3");
        ASSERT_TRUE(a) << a.error();
        first = a->path();
        a->take_writer()->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("recorded"), 8));
        auto b = create_recording_file(folder.string() + "/", "mp3");
        auto c = create_recording_file(folder, "mp3");
        ASSERT_TRUE(b && c);
        second = b->path();
        third = c->path();
        b->take_writer();
        c->take_writer();
        if (first.stem().string().substr(0, 33) == third.stem().string().substr(0, 33)) break;  // same second
    }
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(first.parent_path(), folder);
    EXPECT_EQ(second.string().find("//"), std::string::npos) << "a trailing '/' is not doubled";
    const std::string stem = first.stem().string();
    EXPECT_EQ(second.filename().string(), stem + "-1.mp3");
    EXPECT_EQ(third.filename().string(), stem + "-2.mp3");
    EXPECT_EQ(text_of(first), "recorded");
    EXPECT_EQ(fs::file_size(second), 0u);

    // A folder that cannot be made: creating the file fails with the system's reason, logged.
    test::LogCapture log;
    write_text(dir / "blocker", "x");
    auto unusable = create_recording_file(dir / "blocker/sub", "mp3");
    ASSERT_FALSE(unusable);
    const std::string prefix = "Kann MP3-Datei '" + (dir / "blocker/sub/velmora-recording-").string();
    EXPECT_EQ(unusable.error().rfind(prefix, 0), 0u) << unusable.error();
    EXPECT_NE(unusable.error().find(".mp3' nicht öffnen: Not a directory (os error 20)"), std::string::npos)
        << unusable.error();
    EXPECT_NE(log.text().find("error velmora_studio_lib::encoder] " + unusable.error()), std::string::npos);
}

// A recording takes its name from the second it reads from the clock. Links for every second it may
// read are planted ahead of time, far enough that planting ends before the first of them comes (tens
// of thousands of links take seconds on a busy machine); `create` is called once it has come and
// answers the second it read, which the name it made or refused tells. A creation the machine held
// past the planted seconds is done again with seconds further on, in a new folder below `dir`.
struct PlantedSeconds {
    fs::path folder;
    int64_t first = 0, last = -1;
};

double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int64_t second_named(const std::string& text) {
    const std::string prefix = "velmora-recording-";
    const size_t at = text.find(prefix);
    std::tm time{};
    if (at == std::string::npos || !strptime(text.c_str() + at + prefix.size(), "%Y%m%d-%H%M%S", &time))
        return -1;
    return int64_t(timegm(&time));
}

template <class Plant, class Create>
PlantedSeconds create_among_links(const fs::path& dir, int64_t seconds, Plant plant, Create create) {
    double lead = 1;
    for (int round = 0; round < 8; ++round) {
        PlantedSeconds planted{dir / ("round-" + std::to_string(round))};
        fs::create_directories(planted.folder);
        const double began = clock_seconds();
        planted.first = int64_t(began + lead) + 1;
        planted.last = planted.first + seconds - 1;
        for (int64_t s = planted.first; s <= planted.last; ++s) plant(planted.folder, s);
        if (clock_seconds() >= double(planted.first + 1)) {  // fewer than two planted seconds to come
            lead = 2 * (clock_seconds() - began);
            continue;
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::max(0.0, double(planted.first) - clock_seconds())));
        if (create(planted.folder) <= planted.last) return planted;
    }
    ADD_FAILURE() << "no creation came within the seconds planted for it";
    return {};
}

// Links planted at the names a recording would take: each is passed over, whether it points to a file
// or nowhere; with links at every name of the second there is no recording and a clear message, and
// nothing is written through any of them.
TEST(RecordingFile, LinksAtItsNamesAreNeverFollowed) {
    TempDir dir;
    const auto outside = dir / "outside.txt";
    write_text(outside, "precious");

    // The first name of each second, links to a file and to nowhere.
    const auto first_names = [&](const fs::path& folder, int64_t second) {
        const fs::path target = second % 2 ? dir / "nowhere" : outside;
        fs::create_symlink(target, folder / recording_file_name(second, "mp3"));
    };
    fs::path created_path;
    const PlantedSeconds some = create_among_links(dir / "some", 3, first_names, [&](const fs::path& folder) {
        auto created = create_recording_file(folder, "mp3");
        if (!created) {
            ADD_FAILURE() << created.error();
            return int64_t(-1);
        }
        created_path = created->path();
        auto writer = created->take_writer();
        EXPECT_TRUE(writer->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("mp3"), 3)));
        EXPECT_TRUE(writer->flush());
        return second_named(created_path.filename());
    });
    const int64_t read = second_named(created_path.filename());
    EXPECT_GE(read, some.first) << created_path;
    EXPECT_EQ(created_path.stem().string().substr(33), "-1") << created_path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(created_path)));
    EXPECT_EQ(text_of(created_path), "mp3");

    // Every name of each second.
    const auto every_name = [&](const fs::path& folder, int64_t second) {
        first_names(folder, second);
        for (unsigned suffix = 1; suffix <= 10000; ++suffix)
            fs::create_symlink(suffix % 2 ? outside : dir / "nowhere",
                               folder / recording_file_name(second, "mp3", suffix));
    };
    test::LogCapture log;
    std::string refusal;
    const PlantedSeconds all = create_among_links(dir / "all", 3, every_name, [&](const fs::path& folder) {
        auto created = create_recording_file(folder, "mp3");
        if (created) {  // a free name: one of a second after the planted ones, or the test fails below
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(created->path())));
            refusal = "created " + created->path().string();
            return second_named(created->path().filename());
        }
        refusal = created.error();
        return second_named(refusal);
    });
    const std::string expected_start =
        "Kein freier Dateiname für die Aufnahme in '" + all.folder.string() + "': '";
    EXPECT_EQ(refusal.rfind(expected_start, 0), 0u) << refusal;
    EXPECT_NE(refusal.find(".mp3' und '-1' bis '-10000' sind schon vergeben"), std::string::npos) << refusal;
    EXPECT_GE(second_named(refusal), all.first) << refusal;
    EXPECT_NE(log.text().find("error velmora_studio_lib::encoder] Kein freier Dateiname"), std::string::npos);

    EXPECT_EQ(text_of(outside), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    if (!all.folder.empty()) {
        EXPECT_TRUE(regular_files(all.folder).empty());
    }
}

// A recording file nobody took the writer of (a start that failed after creating it) goes again, but
// only while its name still names it.
TEST(RecordingFile, AnUnusedFileIsRemovedOnlyWhileItsNameIsItsOwn) {
    TempDir dir;
    fs::path path;
    {
        auto created = create_recording_file(dir.path(), "mp3");
        ASSERT_TRUE(created);
        path = created->path();
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path)) << "an unused file is removed";
    {
        auto created = create_recording_file(dir.path(), "mp3");
        ASSERT_TRUE(created);
        path = created->path();
        write_text(dir / "theirs", "someone else's");
        fs::rename(dir / "theirs", path);
    }
    EXPECT_EQ(text_of(path), "someone else's") << "a file put in its place stays";
    fs::remove(path);
    {
        auto created = create_recording_file(dir.path(), "mp3");
        ASSERT_TRUE(created);
        path = created->path();
        created->take_writer();
    }
    EXPECT_TRUE(fs::exists(path)) << "a file whose writer was taken is the writer's";
}

// Between the file's creation and the encoder's first write, a process that can write the folder
// renames a link over the recording's name. The encoder writes the file it created (kept here under a
// second name), and the link's target stays as it was.
TEST(RecordingFile, TheEncoderWritesTheFileItCreatedNotALinkRenamedOverIt) {
    TempDir dir;
    const auto outside = dir / "outside.txt";
    write_text(outside, "precious");
    auto created = create_recording_file(dir / "rec", "mp3");
    ASSERT_TRUE(created) << created.error();
    const fs::path name = created->path();
    fs::create_hard_link(name, dir / "created.mp3");
    fs::create_symlink(outside, dir / "link");
    fs::rename(dir / "link", name);

    auto started = start_encoder_thread(48000, 2, 128, EncoderCodec::Mp3,
                                        EncoderOutput::recording_file(std::move(*created)));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->output_path, name);
    auto bytes = (*started)->bytes_written;
    test::encode_all(std::move(*started), test::sine(1000, 48000, 2, 48000), 2);

    EXPECT_EQ(text_of(outside), "precious");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name)));
    EXPECT_GT(bytes->load(), 10000u);
    EXPECT_EQ(fs::file_size(dir / "created.mp3"), bytes->load());
    EXPECT_EQ(ffmpeg_errors(dir / "created.mp3"), "");
}

// The frame ends of a real LAME stream, fed in uneven pieces: a stream cut anywhere and then cut back
// to the end found decodes without an error, while the stream cut at the first place does not.
TEST(Mp3FrameEnds, CutsARealStreamBackToAWholeFrame) {
    TempDir dir;
    auto handle =
        start_encoder_thread(48000, 2, 320, EncoderCodec::Mp3, EncoderOutput::file(dir / "whole.mp3"));
    ASSERT_TRUE(handle);
    test::encode_all(std::move(*handle), test::sine(1000, 48000, 2, 48000), 2);
    const auto stream = read_file(dir / "whole.mp3");
    ASSERT_GT(stream.size(), 30000u);

    Mp3FrameEnds ends, forgetting;
    std::mt19937 random(7);
    for (size_t at = 0; at < stream.size();) {
        const size_t piece = std::min<size_t>(stream.size() - at, 1 + random() % 3000);
        ends.feed(std::span(stream).subspan(at, piece));
        forgetting.feed(std::span(stream).subspan(at, piece));
        at += piece;
    }
    const auto decode_prefix = [&](uint64_t length) {
        const auto file = dir / "cut.mp3";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(length));
        return ffmpeg_errors(file);
    };
    // Inside the first frame's header, inside a frame, one byte short of the end, and the whole stream.
    const uint64_t lengths[] = {2, 1000, 17001, 24999, stream.size() - 1, stream.size()};
    for (const uint64_t length : lengths) {
        const uint64_t cut = ends.last_within(length);
        SCOPED_TRACE("cut at " + std::to_string(length) + ", back to " + std::to_string(cut));
        EXPECT_LE(cut, length);
        EXPECT_LT(length - cut, 1045u) << "no more than one 320 kbit/s frame is lost";
        if (cut > 0) {
            EXPECT_EQ(decode_prefix(cut), "");
        }
        forgetting.forget_before(length);
        EXPECT_EQ(forgetting.last_within(length), cut) << "what is forgotten lies before the file's end";
    }
    EXPECT_EQ(ends.last_within(stream.size()), stream.size()) << "a finished stream ends on a whole frame";
    EXPECT_NE(decode_prefix(17001), "") << "a stream cut mid-frame is what a decoder complains about";
}

// A 320 kbit/s stereo recording of 48 kHz input into a new file in `folder`.
std::unique_ptr<EncoderHandle> start_recording(const fs::path& folder) {
    auto created = create_recording_file(folder, "mp3");
    if (!created) {
        ADD_FAILURE() << created.error();
        return nullptr;
    }
    auto started = start_encoder_thread(48000, 2, 320, EncoderCodec::Mp3,
                                        EncoderOutput::recording_file(std::move(*created)));
    if (!started) ADD_FAILURE() << started.error();
    return started ? std::move(*started) : nullptr;
}

// A recording into a full disk: the thread ends, the handle says why with the logged message, the file
// is cut back to its last whole frame (and the byte count to the file), and decodes without an error.
// Once there is room again, the next recording is whole.
TEST(RecordingFile, ARecordingThatFillsItsDiskEndsOnAWholeFrame) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    velmora::testing::SmallTmpfs disk(dir / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error());
    ASSERT_TRUE(disk.leave_free(60000));

    test::LogCapture log;
    auto handle = start_recording(dir / "disk");
    ASSERT_TRUE(handle);
    const fs::path full = *handle->output_path;
    EXPECT_FALSE(handle->failure());
    EXPECT_TRUE(test::feed_until_ended(*handle, test::sine(1000, 48000, 2, 48000 * 10), 2));
    EXPECT_EQ(handle->failure(), "MP3-File-Schreibfehler: No space left on device (os error 28)");
    EXPECT_GT(fs::file_size(full), 40000u);
    EXPECT_EQ(fs::file_size(full), handle->bytes()) << "the count is what the file keeps";
    EXPECT_EQ(ffmpeg_errors(full), "");
    const auto [before_last, last] = last_two_packet_sizes(full);
    EXPECT_LE(std::abs(last - before_last), 1)
        << "the last frame is whole: " << last << " bytes after " << before_last;
    drop_encoder_handle(std::move(handle));
    const std::string text = log.text();
    EXPECT_EQ(text.find("MP3-File-Schreibfehler"), text.rfind("MP3-File-Schreibfehler")) << text;
    EXPECT_EQ(text.find("Flush-Fehler"), std::string::npos) << text;

    disk.free_up();
    auto restarted = start_recording(dir / "disk");
    ASSERT_TRUE(restarted);
    const fs::path next = *restarted->output_path;
    auto fault = restarted->fault;
    auto bytes = restarted->bytes_written;
    test::encode_all(std::move(restarted), test::sine(1000, 48000, 2, 48000 * 2), 2);
    EXPECT_FALSE(fault->message());
    EXPECT_EQ(fs::file_size(next), bytes->load());
    EXPECT_GT(bytes->load(), 70000u);
    EXPECT_EQ(ffmpeg_errors(next), "");
}

}  // namespace
}  // namespace velmora

#include "audio/recording_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "audio/log_target.h"
#include "common/log.h"
#include "common/sys_error.h"

namespace velmora {
namespace {

// Enough to step past any burst of starts within one second without looping forever.
constexpr unsigned kMaxSuffix = 10000;

std::filesystem::path join(const std::filesystem::path& folder, const std::string& name) {
    std::string text = folder.string();
    if (!text.empty() && text.back() != '/') text += '/';
    return std::filesystem::path(text + name);
}

Error failed(std::string message) {
    log::error(kEncoderLog, "{}", message);
    return err(std::move(message));
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string recording_file_name(int64_t unix_seconds, std::string_view extension, unsigned suffix) {
    using namespace std::chrono;
    const sys_seconds at{seconds{unix_seconds < 0 ? 0 : unix_seconds}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    std::string name = fmt::format("velmora-recording-{:04}{:02}{:02}-{:02}{:02}{:02}", int(date.year()),
                                   unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                                   time.minutes().count(), time.seconds().count());
    if (suffix > 0) name += fmt::format("-{}", suffix);
    name += '.';
    name += extension;
    return name;
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

RecordingFile::~RecordingFile() {
    if (fd_ < 0) return;
    // Only an empty file that the name still stands for: a name that now holds something else
    // (replaced by whoever can write the folder) is left alone.
    struct stat own {};
    struct stat named {};
    if (::fstat(fd_, &own) == 0 && own.st_size == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        named.st_dev == own.st_dev && named.st_ino == own.st_ino)
        ::unlink(path_.c_str());
    ::close(fd_);
}

std::unique_ptr<BufferedFileWriter> RecordingFile::take_writer() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 ? nullptr : BufferedFileWriter::adopt(fd);
}

Result<RecordingFile> create_recording_file(const std::filesystem::path& folder, std::string_view extension) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (unsigned suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        std::filesystem::path candidate = join(folder, recording_file_name(now, extension, suffix));
        // O_EXCL refuses any existing name, a link (even a dangling one) included; O_NOFOLLOW says so
        // once more for the last part of the name.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return RecordingFile(std::move(candidate), fd);
        const int error = errno;
        if (error != EEXIST) {
            return failed(fmt::format("Kann {}-Datei '{}' nicht öffnen: {}", upper(extension),
                                      candidate.string(), sys_error_text(error)));
        }
    }
    return failed(fmt::format(
        "Kein freier Dateiname für die Aufnahme in '{}': '{}' und '-1' bis '-{}' sind schon vergeben",
        folder.string(), recording_file_name(now, extension), kMaxSuffix));
}

}  // namespace velmora

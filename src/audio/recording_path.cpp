#include "audio/recording_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace velmora {
namespace {

// Enough to step past any burst of starts within one second without looping forever.
constexpr unsigned kMaxSuffix = 10000;

std::filesystem::path join(const std::filesystem::path& folder, const std::string& name) {
    std::string text = folder.string();
    if (!text.empty() && text.back() != '/') text += '/';
    return std::filesystem::path(text + name);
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

std::filesystem::path recording_file_path(const std::filesystem::path& folder, std::string_view extension) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (unsigned suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        std::filesystem::path candidate = join(folder, recording_file_name(now, extension, suffix));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return candidate;
    }
    return join(folder, recording_file_name(now, extension));
}

}  // namespace velmora

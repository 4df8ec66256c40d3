// New recording files: their names, and their creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "audio/buffered_file.h"
#include "common/result.h"

namespace velmora {

// "velmora-recording-YYYYMMDD-HHMMSS.<extension>" for a UTC time in whole seconds since 1970
// (negative counts as 0); `suffix` > 0 adds "-<suffix>" before the extension.
std::string recording_file_name(int64_t unix_seconds, std::string_view extension, unsigned suffix = 0);

// A recording file just created, empty. Its bytes go only through the descriptor that created it:
// the name is never opened again, so whatever is put at that name later (a link) is not written to.
class RecordingFile {
  public:
    RecordingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    RecordingFile(RecordingFile&& other) noexcept;
    RecordingFile& operator=(RecordingFile&&) = delete;
    // A file whose writer was never taken (a start that failed after the file was created) is removed
    // again, as long as its name still names that file.
    ~RecordingFile();

    const std::filesystem::path& path() const { return path_; }
    // The writer of the file; from then on the file is the writer's. Only once.
    std::unique_ptr<BufferedFileWriter> take_writer();

  private:
    std::filesystem::path path_;
    int fd_;
};

// Creates `folder` with its parents (a failure there shows when the file is created), names the file
// after the current UTC time and creates it exclusively, never through a link: when the name is taken
// (two starts within one second, or anything else at that name) it tries "-1", "-2", ... up to
// "-10000", so no existing file is overwritten or followed. Fails, with the error logged, with
// "Kann {EXT}-Datei '{}' nicht öffnen: {}" (the extension in capitals, the path, the system error)
// or, when every name is taken, with "Kein freier Dateiname für die Aufnahme in '{}': ...".
Result<RecordingFile> create_recording_file(const std::filesystem::path& folder, std::string_view extension);

}  // namespace velmora

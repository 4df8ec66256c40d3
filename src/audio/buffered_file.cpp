/*
 * Collects small writes in memory and passes them to a file descriptor in larger pieces. Data goes
 * through write into the buffer, from there through flush into the file, and cut_to can shorten
 * what has reached the file. The writer owns the descriptor and counts the bytes written in
 * in_file_.
 */
#include "audio/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/sys_error.h"

namespace velmora {

Result<std::unique_ptr<BufferedFileWriter>> BufferedFileWriter::create(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; an
    // existing regular file is emptied.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return err(last_sys_error());
    return adopt(fd);
}

std::unique_ptr<BufferedFileWriter> BufferedFileWriter::adopt(int fd) {
    return std::unique_ptr<BufferedFileWriter>(new BufferedFileWriter(fd));
}

BufferedFileWriter::BufferedFileWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

// A failed flush goes unreported here, so a caller that needs to know must call flush before.
BufferedFileWriter::~BufferedFileWriter() {
    (void)flush();
    ::close(fd_);
}

Status BufferedFileWriter::write(std::span<const uint8_t> data) {
    // The buffer is emptied first to keep the bytes in order. With 10 bytes of room, 10 more still
    // fit, while 11 cause a flush.
    if (buffer_.size() + data.size() > kCapacity) {
        Status flushed = flush();
        if (!flushed) return flushed;
    }
    // Data as large as the whole buffer goes straight to the file; the buffer is empty by now.
    if (data.size() >= kCapacity) return write_out(data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return ok_status();
}

Status BufferedFileWriter::flush() {
    if (buffer_.empty()) return ok_status();
    Status written = write_out(buffer_);
    if (written) buffer_.clear();
    return written;
}

Status BufferedFileWriter::cut_to(uint64_t length) {
    buffer_.clear();
    // Never lengthens the file: with 1000 bytes written, a request for 1500 leaves 1000.
    length = std::min(length, in_file_);
    while (::ftruncate(fd_, off_t(length)) != 0) {
        if (errno != EINTR) return err(last_sys_error());
    }
    // ftruncate does not move the write position; without the seek the next write would leave a
    // gap of zeros.
    if (::lseek(fd_, off_t(length), SEEK_SET) < 0) return err(last_sys_error());
    in_file_ = length;
    return ok_status();
}

// Writes all of `data`. When the buffer itself fails part-way, the part already written leaves the
// buffer, so a later flush does not write it twice.
Status BufferedFileWriter::write_out(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because later calls may change errno.
            const int error = errno;
            // Equal pointers mean that the buffer itself is being written: if 3000 of 8000 bytes
            // got out, the remaining 5000 stay for the next flush.
            if (done > 0 && data.data() == buffer_.data())
                buffer_.erase(buffer_.begin(), buffer_.begin() + done);
            return err(sys_error_text(error));
        }
        done += size_t(n);
        in_file_ += uint64_t(n);
    }
    return ok_status();
}

}  // namespace velmora

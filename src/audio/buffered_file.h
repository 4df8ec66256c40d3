// A file written through an 8192-byte buffer, so that many small encoder chunks become few system calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "audio/byte_sink.h"
#include "common/result.h"

namespace velmora {

class BufferedFileWriter final : public ByteSink {
  public:
    static constexpr size_t kCapacity = 8192;

    // Creates the file for writing, truncating one of that name; a symbolic link at that name is not
    // followed. Fails with the system error text.
    static Result<std::unique_ptr<BufferedFileWriter>> create(const std::filesystem::path& path);
    // Writes through `fd`, an empty file opened for writing; the writer owns and closes it.
    static std::unique_ptr<BufferedFileWriter> adopt(int fd);

    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
    // Writes out what is still buffered (errors ignored: call flush() to see them) and closes the file.
    ~BufferedFileWriter() override;

    // Buffers `data`; a full buffer is written out first, and data as large as the buffer goes
    // straight to the file. Write errors (a full disk) show here or at flush().
    Status write(std::span<const uint8_t> data) override;
    Status flush();

    // Bytes that reached the file so far (after a failed write, the part that made it).
    uint64_t bytes_in_file() const { return in_file_; }
    // Drops what is still buffered and cuts the file to its first `length` bytes (at most
    // bytes_in_file()); later writes go on from there.
    Status cut_to(uint64_t length);

  private:
    explicit BufferedFileWriter(int fd);
    Status write_out(std::span<const uint8_t> data);

    int fd_;
    uint64_t in_file_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace velmora

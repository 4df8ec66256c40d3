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

    // Creates the file for writing, truncating one of that name. Fails with the system error text.
    static Result<std::unique_ptr<BufferedFileWriter>> create(const std::filesystem::path& path);

    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
    // Writes out what is still buffered (errors ignored: call flush() to see them) and closes the file.
    ~BufferedFileWriter() override;

    // Buffers `data`; a full buffer is written out first, and data as large as the buffer goes
    // straight to the file. Write errors (a full disk) show here or at flush().
    Status write(std::span<const uint8_t> data) override;
    Status flush();

  private:
    explicit BufferedFileWriter(int fd);
    Status write_out(std::span<const uint8_t> data);

    int fd_;
    std::vector<uint8_t> buffer_;
};

}  // namespace velmora

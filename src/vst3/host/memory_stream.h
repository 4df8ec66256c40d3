// IBStream over memory: either a growing byte buffer of its own (for states the plug-in writes) or
// a read-only view of bytes the caller keeps alive (for states the plug-in reads, without a copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vst3/host/host_object.h"

namespace velmora::vst3 {

class MemoryStream : public HostObject {
  public:
    MemoryStream();                                        // empty, writable
    explicit MemoryStream(std::span<const uint8_t> view);  // read-only view

    void* as_stream() { return &face_; }
    std::span<const uint8_t> bytes() const;
    void rewind() { position_ = 0; }

  private:
    Face* find_face(const v3_tuid iid) override;
    static v3_result V3_API read(void* self, void* buffer, int32_t num_bytes, int32_t* bytes_read);
    static v3_result V3_API write(void* self, void* buffer, int32_t num_bytes, int32_t* bytes_written);
    static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result);
    static v3_result V3_API tell(void* self, int64_t* pos);

    static const v3_bstream_cpp kTable;

    Face face_{&kTable, this};
    std::vector<uint8_t> owned_;
    std::span<const uint8_t> view_;
    bool read_only_;
    int64_t position_ = 0;
};

}  // namespace velmora::vst3

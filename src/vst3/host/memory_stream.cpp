/*
 * Serves plug-in reads and writes from memory, with one position shared by read, write, seek and
 * tell. The backing store is the caller's view for a read-only stream and the stream's own buffer
 * otherwise. Reading stops short at the end, whereas writing past it enlarges the buffer, so a
 * stream just written has to be rewound before it is read from the start.
 */
#include "vst3/host/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace velmora::vst3 {

const v3_bstream_cpp MemoryStream::kTable{HostObject::kUnknown, {read, write, seek, tell}};

MemoryStream::MemoryStream() : read_only_(false) {}

MemoryStream::MemoryStream(std::span<const uint8_t> view) : view_(view), read_only_(true) {}

std::span<const uint8_t> MemoryStream::bytes() const {
    return read_only_ ? view_ : std::span<const uint8_t>(owned_);
}

Face* MemoryStream::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_bstream_iid)) return &face_;
    return nullptr;
}

v3_result V3_API MemoryStream::read(void* self, void* buffer, int32_t num_bytes, int32_t* bytes_read) {
    auto* s = owner_of<MemoryStream>(self);
    if (num_bytes < 0 || (!buffer && num_bytes > 0)) return V3_INVALID_ARG;
    const auto data = s->bytes();
    // A seek may leave the position past the end, hence the clamp at 0. With 10 bytes, position 8
    // and a request for 5, two are read; a short count is still V3_OK.
    const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(data.size()) - s->position_);
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(num_bytes, available));
    if (n > 0) std::memcpy(buffer, data.data() + s->position_, static_cast<size_t>(n));
    s->position_ += n;
    if (bytes_read) *bytes_read = n;
    return V3_OK;
}

v3_result V3_API MemoryStream::write(void* self, void* buffer, int32_t num_bytes, int32_t* bytes_written) {
    auto* s = owner_of<MemoryStream>(self);
    if (s->read_only_) return V3_FALSE;
    if (num_bytes < 0 || (!buffer && num_bytes > 0)) return V3_INVALID_ARG;
    const auto end = static_cast<size_t>(s->position_) + static_cast<size_t>(num_bytes);
    // Growth zero-fills a gap left by a seek: with 4 bytes and position 6, writing 2 gives size 8
    // with bytes 4 and 5 zero. Writing inside the buffer never shortens it.
    if (end > s->owned_.size()) s->owned_.resize(end);
    if (num_bytes > 0) std::memcpy(s->owned_.data() + s->position_, buffer, static_cast<size_t>(num_bytes));
    s->position_ = static_cast<int64_t>(end);
    if (bytes_written) *bytes_written = num_bytes;
    return V3_OK;
}

v3_result V3_API MemoryStream::seek(void* self, int64_t pos, int32_t mode, int64_t* result) {
    auto* s = owner_of<MemoryStream>(self);
    int64_t base = 0;
    switch (mode) {
        case V3_SEEK_SET:
            base = 0;
            break;
        case V3_SEEK_CUR:
            base = s->position_;
            break;
        case V3_SEEK_END:
            base = static_cast<int64_t>(s->bytes().size());
            break;
        default:
            return V3_INVALID_ARG;
    }
    // A target before the start is refused and leaves the position unchanged; one beyond the end
    // is accepted.
    if (base + pos < 0) return V3_INVALID_ARG;
    s->position_ = base + pos;
    if (result) *result = s->position_;
    return V3_OK;
}

v3_result V3_API MemoryStream::tell(void* self, int64_t* pos) {
    if (!pos) return V3_INVALID_ARG;
    *pos = owner_of<MemoryStream>(self)->position_;
    return V3_OK;
}

}  // namespace velmora::vst3

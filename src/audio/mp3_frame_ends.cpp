/*
 * Follows an MP3 byte stream, fed in pieces of any size, and records the offset at which each
 * frame ends, without decoding audio. feed() gathers a header in head_, turns it into a length and
 * moves next_ past the body, which it skips unread. last_within() and forget_before() then work on
 * the ascending list of ends. A header that yields no length sets lost_ for good; the ends found
 * before it stay usable.
 */
#include "audio/mp3_frame_ends.h"

#include <algorithm>

namespace velmora {
namespace {

constexpr size_t kFrameHeader = 4;
constexpr size_t kId3Header = 10;

// An ID3v2 tag at the start of a stream: 10 header bytes, the size as four 7-bit digits, and a 10-byte
// footer when its flag is set. 0 when `h` is no such header.
uint64_t id3_tag_length(const std::array<uint8_t, 10>& h) {
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') return 0;
    uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (h[i] & 0x80) return 0;
        // Digits 0, 0, 2, 1 give 2 * 128 + 1 = 257, so a tag without footer takes 267 bytes.
        size = size << 7 | h[i];
    }
    return kId3Header + size + ((h[5] & 0x10) ? kId3Header : 0);
}

}  // namespace

size_t mp3_frame_length(std::span<const uint8_t, 4> h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
    const int layer = (h[1] >> 1) & 3;    // 1: Layer III
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
    static constexpr uint32_t kMpeg1Kbps[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                              112, 128, 160, 192, 224, 256, 320};
    static constexpr uint32_t kMpeg2Kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr uint32_t kMpeg1Rates[] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const uint32_t kbps = mpeg1 ? kMpeg1Kbps[bitrate_index] : kMpeg2Kbps[bitrate_index];
    // MPEG-2 runs at half the MPEG-1 rates and MPEG-2.5 at a quarter: 44100, 22050, 11025.
    const uint32_t rate = kMpeg1Rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const uint32_t padding = (h[2] >> 1) & 1;
    // MPEG-1 at 128 kbps and 44100 Hz: 18432000 / 44100 rounds down to 417, or 418 with padding.
    return (mpeg1 ? 144000 : 72000) * kbps / rate + padding;
}

void Mp3FrameEnds::feed(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (!lost_ && i < bytes.size()) {
        const uint64_t at = fed_ + i;
        if (at < next_) {  // inside a frame whose length is known
            i += size_t(std::min<uint64_t>(next_ - at, bytes.size() - i));
            continue;
        }
        head_[head_len_++] = bytes[i++];
        const bool tag = next_ == 0 && head_[0] == 'I';
        if (head_len_ < (tag ? kId3Header : kFrameHeader)) continue;
        const uint64_t length =
            tag ? id3_tag_length(head_) : mp3_frame_length(std::span<const uint8_t, 4>(head_.data(), 4));
        head_len_ = 0;
        if (length == 0) {
            lost_ = true;
            break;
        }
        next_ += length;
        // The end is noted as soon as the header is read, so it can lie beyond the bytes fed so
        // far; last_within() filters by length for that reason.
        if (!tag) ends_.push_back(next_);
    }
    fed_ += bytes.size();
}

uint64_t Mp3FrameEnds::last_within(uint64_t length) const {
    for (auto end = ends_.rbegin(); end != ends_.rend(); ++end)
        if (*end <= length) return *end;
    return 0;
}

// With ends 100, 200, 300 and offset 250 only 100 goes: 200 is still the answer for a length of
// 250.
void Mp3FrameEnds::forget_before(uint64_t offset) {
    while (ends_.size() >= 2 && ends_[1] <= offset) ends_.pop_front();
}

}  // namespace velmora

/*
 * Builds Ogg pages in memory and hands each to the ByteSink in a single write. write_opus_packet()
 * puts the two header pages out before the first packet, then advances the granule position and
 * passes the packet to write_ogg_page(). That method lays out header, lacing table and payload in
 * page_, adds the checksum and counts the page once the sink has accepted it. The end-of-stream
 * page is left to the caller, who asks write_ogg_page() for it directly.
 */
#include "audio/ogg_opus_writer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

#include "audio/ogg_crc.h"

namespace velmora {
namespace {

// Bytes before the checksum field: 4 capture pattern, 1 version, 1 header type, 8 granule
// position, 4 serial, 4 sequence number.
constexpr size_t kCrcOffset = 22;
// In samples at 48 kHz, so 80 ms, which a player decodes and discards at the start.
constexpr uint16_t kPreSkip = 3840;
constexpr std::string_view kVendor = "Velmora-Studio/0.1";

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> ogg_lacing_values(std::span<const std::span<const uint8_t>> packets) {
    std::vector<uint8_t> table;
    for (const auto& packet : packets) {
        table.insert(table.end(), packet.size() / 255, 255);
        // The value below 255 marks where the packet ends, so it is written even when it is 0. 600
        // bytes give 255, 255, 90.
        table.push_back(uint8_t(packet.size() % 255));
    }
    return table;
}

uint32_t ogg_serial_now() {
    const uint32_t pid = uint32_t(::getpid());
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return pid;
    // The remainder stays below 10^9 and so fits the 32-bit cast.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    return pid ^ uint32_t(nanos);
}

OggOpusWriter::OggOpusWriter(ByteSink& output, uint32_t serial, uint32_t sample_rate,
                             uint32_t samples_per_packet, uint16_t channels)
    : output_(output),
      serial_(serial),
      sample_rate_(sample_rate),
      samples_per_packet_(samples_per_packet),
      channels_(channels) {}

std::vector<uint8_t> OggOpusWriter::opus_head() const {
    std::vector<uint8_t> head;
    put_text(head, "OpusHead");
    head.push_back(1);  // version
    // Mapping family 0 allows no more than two channels.
    head.push_back(uint8_t(std::min<uint16_t>(channels_, 2)));
    put_le(head, kPreSkip, 2);
    put_le(head, sample_rate_, 4);
    put_le(head, 0, 2);  // output gain
    head.push_back(0);   // channel mapping family: mono or stereo, no table
    return head;
}

std::vector<uint8_t> OggOpusWriter::opus_tags() {
    std::vector<uint8_t> tags;
    put_text(tags, "OpusTags");
    put_le(tags, kVendor.size(), 4);
    put_text(tags, kVendor);
    put_le(tags, 0, 4);  // no user comments
    return tags;
}

Status OggOpusWriter::write_opus_packet(std::span<const uint8_t> packet) {
    if (!head_written_) {
        const std::vector<uint8_t> head = opus_head();
        const std::span<const uint8_t> only[] = {head};
        Status written = write_ogg_page(only, kOggBeginOfStream, 0);
        if (!written) return written;
        // Set only after the page went out, so a failed write is tried again with the next packet.
        head_written_ = true;
    }
    if (!tags_written_) {
        const std::vector<uint8_t> tags = opus_tags();
        const std::span<const uint8_t> only[] = {tags};
        Status written = write_ogg_page(only, 0, 0);
        if (!written) return written;
        tags_written_ = true;
    }
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Saturates instead of wrapping round. With 960 samples per packet the pages carry 960, 1920,
    // 2880 and so on; counting before the write keeps later pages at their right time when one is
    // lost.
    granule_position_ =
        granule_position_ > max - samples_per_packet_ ? max : granule_position_ + samples_per_packet_;
    const std::span<const uint8_t> only[] = {packet};
    return write_ogg_page(only, 0, granule_position_);
}

Status OggOpusWriter::write_ogg_page(std::span<const std::span<const uint8_t>> packets, uint8_t header_type,
                                     uint64_t granule_position) {
    const std::vector<uint8_t> lacing = ogg_lacing_values(packets);
    // The segment count is a single byte. A lone packet fits up to 254 * 255 + 254 = 65024 bytes.
    if (lacing.size() > 255) return err("Page mit > 255 Segments nicht erlaubt (Packet zu gross?)");

    page_.clear();
    put_text(page_, "OggS");
    page_.push_back(0);  // stream structure version
    page_.push_back(header_type);
    put_le(page_, granule_position, 8);
    put_le(page_, serial_, 4);
    put_le(page_, page_sequence_, 4);
    put_le(page_, 0, 4);  // CRC, filled in below
    page_.push_back(uint8_t(lacing.size()));
    page_.insert(page_.end(), lacing.begin(), lacing.end());
    for (const auto& packet : packets) page_.insert(page_.end(), packet.begin(), packet.end());

    // The checksum covers the whole page with its own field still zero, so it has to be computed
    // before the four bytes are patched in, lowest byte first.
    const uint32_t crc = ogg_crc32(page_);
    for (int i = 0; i < 4; ++i) page_[kCrcOffset + i] = uint8_t(crc >> (8 * i));

    // One call per page: the buffered file takes a page as small as this whole or not at all.
    Status written = output_.write(page_);
    if (!written) return written;
    // Readers take a gap in the numbers for a lost page, so a page that failed must not use one
    // up.
    ++page_sequence_;
    return ok_status();
}

}  // namespace velmora

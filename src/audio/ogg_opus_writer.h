// Writes Opus packets as an Ogg stream (RFC 3533 pages, RFC 7845 headers), one packet per page.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/byte_sink.h"
#include "common/result.h"

namespace velmora {

inline constexpr uint8_t kOggBeginOfStream = 2;
inline constexpr uint8_t kOggEndOfStream = 4;
// Granule position of a page on which no packet ends ("-1"). The closing page carries no packet, and
// readers warn about a positive granule position there.
inline constexpr uint64_t kOggNoPacketGranule = ~uint64_t{0};

// Lacing values of a page holding `packets` in order: 255 for every full 255 bytes, then the rest
// (0..254), so a packet of exactly 255 bytes gives "255 0" and an empty packet "0".
std::vector<uint8_t> ogg_lacing_values(std::span<const std::span<const uint8_t>> packets);

// The process id XOR the sub-second nanoseconds of the system clock (the process id alone before 1970).
uint32_t ogg_serial_now();

class OggOpusWriter {
  public:
    // Writes to `output`, which must outlive the writer; flushing and closing it is the owner's job.
    OggOpusWriter(ByteSink& output, uint32_t serial, uint32_t sample_rate, uint32_t samples_per_packet,
                  uint16_t channels);

    // Writes the OpusHead and OpusTags pages first if they are not out yet (each page once: a failed
    // OpusTags page is retried alone, never a second stream start), then the packet on a page of its
    // own with the granule position advanced by one packet (advanced even when the page fails).
    Status write_opus_packet(std::span<const uint8_t> packet);

    // One page holding `packets`. Refuses more than 255 lacing values; a refused or failed page leaves
    // the sequence number unchanged.
    Status write_ogg_page(std::span<const std::span<const uint8_t>> packets, uint8_t header_type,
                          uint64_t granule_position);

    uint64_t granule_position() const { return granule_position_; }
    uint32_t page_sequence() const { return page_sequence_; }
    bool headers_written() const { return head_written_ && tags_written_; }

  private:
    std::vector<uint8_t> opus_head() const;
    static std::vector<uint8_t> opus_tags();

    ByteSink& output_;
    uint64_t granule_position_ = 0;
    uint32_t serial_;
    uint32_t page_sequence_ = 0;
    uint32_t sample_rate_;
    uint32_t samples_per_packet_;
    uint16_t channels_;
    bool head_written_ = false;
    bool tags_written_ = false;
    std::vector<uint8_t> page_;  // reused for every page
};

}  // namespace velmora

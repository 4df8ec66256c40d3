// Ogg pages of the Opus file writer, checked byte by byte and with libogg.
#include "audio/ogg_opus_writer.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/ogg_crc.h"

namespace velmora {
namespace {

// Collects what the writer writes; fails the writes whose ordinal (from 0) is listed.
class ScriptedSink : public ByteSink {
  public:
    std::vector<int> failing;
    std::vector<uint8_t> bytes;
    int calls = 0;

    Status write(std::span<const uint8_t> data) override {
        const int n = calls++;
        for (int f : failing)
            if (f == n) return err("No space left on device (os error 28)");
        bytes.insert(bytes.end(), data.begin(), data.end());
        return ok_status();
    }
};

struct Page {
    uint8_t header_type;
    uint64_t granule;
    uint32_t serial;
    uint32_t sequence;
    std::vector<uint8_t> lacing;
    std::vector<uint8_t> body;
};

// Reads the stream back with libogg, which refuses any page whose checksum does not match.
std::vector<Page> pages_by_libogg(const std::vector<uint8_t>& bytes, size_t* rejected = nullptr) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, long(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, long(bytes.size()));
    std::vector<Page> pages;
    size_t bad = 0;
    ogg_page page;
    while (true) {
        const long got = ogg_sync_pageseek(&sync, &page);
        if (got == 0) break;
        if (got < 0) {
            ++bad;
            continue;
        }
        Page p;
        p.header_type = page.header[5];
        p.granule = uint64_t(ogg_page_granulepos(&page));
        p.serial = uint32_t(ogg_page_serialno(&page));
        p.sequence = uint32_t(ogg_page_pageno(&page));
        p.lacing.assign(page.header + 27, page.header + page.header_len);
        p.body.assign(page.body, page.body + page.body_len);
        pages.push_back(std::move(p));
    }
    ogg_sync_clear(&sync);
    if (rejected) *rejected = bad;
    return pages;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(OggCrc, CheckValueAndAgreementWithLibogg) {
    EXPECT_EQ(ogg_crc32(bytes_of("123456789")), 0x89A1897Fu);
    EXPECT_EQ(ogg_crc32({}), 0u);
    // Chained over pieces equals the whole.
    const auto all = bytes_of("OggS page bytes of some length");
    EXPECT_EQ(ogg_crc32(std::span(all).subspan(9), ogg_crc32(std::span(all).first(9))), ogg_crc32(all));

    // Every length (the fast path takes four bytes at a time) against the definition, bit by bit.
    auto bitwise = [](std::span<const uint8_t> data) {
        uint32_t crc = 0;
        for (uint8_t byte : data) {
            crc ^= uint32_t(byte) << 24;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    };
    std::vector<uint8_t> data;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(ogg_crc32(data), bitwise(data)) << n << " bytes";
        data.push_back(uint8_t(n * 37 + 11));
    }
}

TEST(OggLacing, ValuesPerPacketSize) {
    struct Case {
        std::vector<size_t> sizes;
        std::vector<uint8_t> lacing;
    };
    const Case cases[] = {
        {{}, {}},
        {{0}, {0}},
        {{100}, {100}},
        {{254}, {254}},
        {{255}, {255, 0}},
        {{256}, {255, 1}},
        {{300}, {255, 45}},
        {{510}, {255, 255, 0}},
        {{19, 34}, {19, 34}},
        {{255, 3}, {255, 0, 3}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<uint8_t>> data;
        for (size_t s : c.sizes) data.emplace_back(s, 0xAB);
        std::vector<std::span<const uint8_t>> packets(data.begin(), data.end());
        EXPECT_EQ(ogg_lacing_values(packets), c.lacing) << "sizes " << ::testing::PrintToString(c.sizes);
    }
}

TEST(OggOpusWriter, FirstPacketWritesBothHeadersThenAudio) {
    ScriptedSink sink;
    OggOpusWriter writer(sink, 0x12345678, 48000, 960, 2);
    const std::vector<uint8_t> packet(100, 0x5A);
    ASSERT_TRUE(writer.write_opus_packet(packet));

    size_t rejected = 0;
    const auto pages = pages_by_libogg(sink.bytes, &rejected);
    EXPECT_EQ(rejected, 0u) << "every checksum must match";
    ASSERT_EQ(pages.size(), 3u);

    const uint8_t head[19] = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                              0x00, 0x0F, 0x80, 0xBB, 0,   0,   0,   0,   0};
    EXPECT_EQ(pages[0].header_type, 2);
    EXPECT_EQ(pages[0].sequence, 0u);
    EXPECT_EQ(pages[0].granule, 0u);
    EXPECT_EQ(pages[0].lacing, std::vector<uint8_t>{19});
    EXPECT_EQ(pages[0].body, std::vector<uint8_t>(head, head + 19));

    std::vector<uint8_t> tags = bytes_of("OpusTags");
    for (uint8_t b : {18, 0, 0, 0}) tags.push_back(b);
    for (uint8_t b : bytes_of("Velmora-Studio/0.1")) tags.push_back(b);
    for (uint8_t b : {0, 0, 0, 0}) tags.push_back(b);
    EXPECT_EQ(pages[1].header_type, 0);
    EXPECT_EQ(pages[1].sequence, 1u);
    EXPECT_EQ(pages[1].granule, 0u);
    EXPECT_EQ(pages[1].lacing, std::vector<uint8_t>{34});
    EXPECT_EQ(pages[1].body, tags);

    EXPECT_EQ(pages[2].header_type, 0);
    EXPECT_EQ(pages[2].sequence, 2u);
    EXPECT_EQ(pages[2].granule, 960u);
    EXPECT_EQ(pages[2].lacing, std::vector<uint8_t>{100});
    EXPECT_EQ(pages[2].body, packet);
    for (const Page& p : pages) EXPECT_EQ(p.serial, 0x12345678u);
    // Fixed layout: 27-byte header, lacing, body.
    EXPECT_EQ(sink.bytes.size(), (27 + 1 + 19) + (27 + 1 + 34) + (27 + 1 + 100));
}

// The encoder closes a stream with an empty page; since no packet ends on it, its granule position is
// -1 (the last audio page carries the stream's length).
TEST(OggOpusWriter, EndOfStreamAfterKPacketsAndBeforeAny) {
    for (uint32_t k : {0u, 1u, 5u}) {
        ScriptedSink sink;
        OggOpusWriter writer(sink, 7, 48000, 960, 1);
        const std::vector<uint8_t> packet(300, 1);
        for (uint32_t i = 0; i < k; ++i) ASSERT_TRUE(writer.write_opus_packet(packet));
        const size_t before = sink.bytes.size();
        EXPECT_EQ(writer.granule_position(), 960ull * k);
        ASSERT_TRUE(writer.write_ogg_page({}, kOggEndOfStream, kOggNoPacketGranule));
        EXPECT_EQ(sink.bytes.size() - before, 27u);

        const auto pages = pages_by_libogg(sink.bytes);
        ASSERT_EQ(pages.size(), k == 0 ? 1u : k + 3);
        const Page& last = pages.back();
        EXPECT_EQ(last.header_type, 4);
        EXPECT_EQ(int64_t(last.granule), -1) << "no packet ends on the closing page";
        EXPECT_EQ(last.sequence, k == 0 ? 0u : k + 2);
        EXPECT_TRUE(last.lacing.empty());
        if (k > 0) {
            EXPECT_EQ(pages[2].lacing, (std::vector<uint8_t>{255, 45}));
        }
    }
}

TEST(OggOpusWriter, RefusesMoreThan255Segments) {
    ScriptedSink sink;
    OggOpusWriter writer(sink, 1, 48000, 960, 2);
    const std::vector<uint8_t> fits(255 * 254 + 254, 0), too_big(255 * 255, 0);
    const std::span<const uint8_t> refused[] = {too_big};
    const Status status = writer.write_ogg_page(refused, 0, 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Page mit > 255 Segments nicht erlaubt (Packet zu gross?)");
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(writer.page_sequence(), 0u);

    const std::span<const uint8_t> accepted[] = {fits};
    ASSERT_TRUE(writer.write_ogg_page(accepted, 0, 0));
    EXPECT_EQ(writer.page_sequence(), 1u);
    EXPECT_EQ(pages_by_libogg(sink.bytes).at(0).body.size(), fits.size());
}

// A failed header page is written again with the next packet, each header exactly once: a failure of
// the OpusTags page must not lead to a second stream start.
TEST(OggOpusWriter, FailedHeaderPagesAreRetriedOnce) {
    struct Case {
        std::vector<int> failing;  // write calls that fail, counted from 0
        int failed_packets;        // of three packets, answered with an error
        uint64_t granule;          // after the three packets
    };
    const Case cases[] = {
        {{0}, 1, 1920},    // OpusHead fails: that packet is not counted
        {{1}, 1, 1920},    // OpusTags fails after OpusHead went out
        {{2}, 1, 2880},    // the first audio page fails: its granule step stays
        {{0, 1}, 2, 960},  // OpusHead fails twice
        {{1, 2}, 2, 960},  // OpusTags fails twice
    };
    for (const Case& c : cases) {
        ScriptedSink sink;
        sink.failing = c.failing;
        OggOpusWriter writer(sink, 9, 48000, 960, 2);
        const std::vector<uint8_t> packet(50, 3);
        int failures = 0;
        for (int i = 0; i < 3; ++i) failures += writer.write_opus_packet(packet) ? 0 : 1;
        EXPECT_EQ(failures, c.failed_packets);
        EXPECT_TRUE(writer.headers_written());

        size_t rejected = 0;
        const auto pages = pages_by_libogg(sink.bytes, &rejected);
        EXPECT_EQ(rejected, 0u);
        ASSERT_GE(pages.size(), 3u);
        int starts = 0, tags = 0;
        for (const Page& p : pages) {
            starts += p.header_type == 2;
            tags += p.body.size() >= 8 && std::memcmp(p.body.data(), "OpusTags", 8) == 0;
        }
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(tags, 1);
        EXPECT_EQ(pages[0].header_type, 2);
        // Sequence numbers have no gaps; granules advance per packet even when its page failed.
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].sequence, i);
        EXPECT_EQ(writer.granule_position(), c.granule);
        EXPECT_EQ(pages.back().granule, c.granule);
    }
}

}  // namespace
}  // namespace velmora

// Packed history pages: pack then unpack gives the page back with either
// codec; damaged, lying or oversized blobs are refused without touching the
// page they were to fill.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vt/compress.h"

namespace dera::vt {
namespace {

// A page of `rows` rows of random bytes (rows may be empty) and a few styles.
HistoryPage random_page(std::mt19937& rng, size_t rows) {
    HistoryPage p;
    for (size_t i = 0; i < rows; i++) {
        size_t len = rng() % 5 == 0 ? 0 : rng() % 120;
        for (size_t k = 0; k < len; k++) p.data.push_back(uint8_t(rng() % 64 + 32));
        p.ends.push_back(uint32_t(p.data.size()));
    }
    for (int i = 0; i < int(rng() % 6); i++) {
        Style s;
        s.fg = Color::rgb(uint8_t(rng()), uint8_t(rng()), uint8_t(i));
        s.flags = uint16_t(rng() % 512);
        s.underline = Underline(rng() % 6);
        s.link = uint16_t(rng() % 3);
        p.styles.intern(s);
    }
    return p;
}

void expect_same_page(const HistoryPage& a, const HistoryPage& b) {
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.ends, b.ends);
    ASSERT_EQ(a.styles.size(), b.styles.size());
    for (size_t id = 0; id < a.styles.size(); id++)
        EXPECT_TRUE(a.styles.get(uint16_t(id)) == b.styles.get(uint16_t(id))) << id;
}

TEST(PagePacking, RoundTripsWithBothCodecs) {
    std::mt19937 rng(3);
    for (PageCodec codec : {PageCodec::kLz4, PageCodec::kZstd}) {
        for (size_t rows : {1, 2, 17, 256}) {
            HistoryPage page = random_page(rng, rows);
            std::vector<uint8_t> packed = pack_page(page, codec);
            ASSERT_FALSE(packed.empty());
            EXPECT_EQ(packed[0], uint8_t(codec));
            HistoryPage back;
            size_t raw = 0;
            ASSERT_TRUE(unpack_page(packed, rows, back, &raw)) << rows;
            EXPECT_EQ(raw, packed_raw_size(packed));
            expect_same_page(page, back);
        }
    }
}

TEST(PagePacking, RefusesDamagedAndLyingBlobs) {
    std::mt19937 rng(5);
    HistoryPage page = random_page(rng, 40);
    for (PageCodec codec : {PageCodec::kLz4, PageCodec::kZstd}) {
        std::vector<uint8_t> good = pack_page(page, codec);
        HistoryPage untouched;
        untouched.data = {1, 2, 3};
        auto refuses = [&](const std::vector<uint8_t>& b, size_t rows, const char* what) {
            HistoryPage out = untouched;
            EXPECT_FALSE(unpack_page(b, rows, out)) << what;
            EXPECT_EQ(out.data, untouched.data) << what;
        };
        refuses(good, 39, "fewer rows than packed");
        refuses(good, 41, "more rows than packed");
        for (uint8_t c : {0, 3, 255}) {
            auto b = good;
            b[0] = c;
            refuses(b, 40, "unknown codec");
        }
        for (size_t n = 0; n < good.size(); n++)
            refuses(std::vector<uint8_t>(good.begin(), good.begin() + long(n)), 40, "truncated");
        // an announced size that is not the real one, or beyond the limit
        size_t real = packed_raw_size(good);
        for (uint64_t announced : {uint64_t(real) - 1, uint64_t(real) + 1,
                                   uint64_t(kMaxPackedPageRaw) + 1, ~uint64_t(0) >> 1}) {
            std::vector<uint8_t> b;
            ByteWriter w(b);
            w.u8(good[0]);
            w.varint(announced);
            ByteReader r(good);
            r.u8();
            r.varint();
            auto rest = r.bytes(r.remaining());
            b.insert(b.end(), rest.begin(), rest.end());
            refuses(b, 40, "wrong announced size");
        }
        for (size_t i = 3; i < good.size(); i += 5) {
            auto b = good;
            b[i] ^= 0x5A;
            HistoryPage out;
            // a flipped byte inside the compressed data either fails or gives
            // some page; it never overruns (the sanitizers watch)
            (void)unpack_page(b, 40, out);
        }
    }
}

TEST(PagePacking, StyleTableRefusesTwinsAndUnknownValues) {
    StyleTable t;
    Style red;
    red.fg = Color::palette(1);
    t.intern(red);
    std::vector<uint8_t> bytes;
    ByteWriter w(bytes);
    write_style_table(w, t);
    StyleTable back;
    ByteReader ok(bytes);
    ASSERT_TRUE(read_style_table(ok, back));
    EXPECT_EQ(back.size(), 2u);

    std::vector<uint8_t> twins;
    ByteWriter tw(twins);
    tw.varint(3);
    write_style(tw, red);
    write_style(tw, red);
    ByteReader r1(twins);
    EXPECT_FALSE(read_style_table(r1, back));

    std::vector<uint8_t> bad_kind = bytes;
    bad_kind[1] = 7;  // colour kind of the first style's foreground
    ByteReader r2(bad_kind);
    EXPECT_FALSE(read_style_table(r2, back));

    std::vector<uint8_t> bad_underline = bytes;
    bad_underline[1 + 14] = 6;
    ByteReader r3(bad_underline);
    EXPECT_FALSE(read_style_table(r3, back));

    std::vector<uint8_t> too_many;
    ByteWriter mw(too_many);
    mw.varint(60000);  // far more styles than bytes follow
    ByteReader r4(too_many);
    EXPECT_FALSE(read_style_table(r4, back));
}

}  // namespace
}  // namespace dera::vt

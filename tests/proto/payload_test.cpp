#include "proto/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dera::proto {
namespace {

using Bytes = std::vector<uint8_t>;

void expect_short(const dera::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.text(), "short payload");
}

TEST(PayloadWriters, LittleEndianLayouts) {
    Bytes out;
    put_u8(out, 0xAB);
    put_u16(out, 0x1234);
    put_u32(out, 0xDEADBEEF);
    put_u64(out, 0x0102030405060708ull);
    put_i32(out, -2);
    put_bool(out, true);
    put_bool(out, false);
    EXPECT_EQ(out, (Bytes{0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8,    7, 6, 5,
                          4,    3,    2,    1,    0xFE, 0xFF, 0xFF, 0xFF, 1, 0}));

    out.clear();
    put_bytes(out, Bytes{9, 8});
    put_string(out, "hé");
    put_string_list(out, std::vector<std::string>{"a", ""});
    put_string_list(out, std::vector<std::string>{});
    EXPECT_EQ(out, (Bytes{2, 0, 0, 0, 9,   8,                               // bytes
                          3, 0, 0, 0, 'h', 0xC3, 0xA9,                      // str
                          2, 0, 0, 0, 1,   0,    0,    0, 'a', 0, 0, 0, 0,  // list of two
                          0, 0, 0, 0}));                                    // empty list
}

TEST(PayloadCursor, FixedWidthReadersTakeLittleEndianValues) {
    const Bytes payload{0xFF, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 0x81};
    PayloadCursor c(payload);
    EXPECT_EQ(*c.read_u8(), 0xFF);
    EXPECT_EQ(*c.read_u16(), 0x1234);
    EXPECT_EQ(*c.read_u32(), 0xDEADBEEFu);
    EXPECT_EQ(*c.read_u64(), 0x8102030405060708ull);
    EXPECT_EQ(c.pos, payload.size());
    expect_short(c.read_u8().error());
}

TEST(PayloadCursor, ShortFixedReadLeavesPositionForTheNextRead) {
    struct Case {
        size_t available;
        int width;
    };
    const Case cases[] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}, {0, 8}};
    for (const auto& k : cases) {
        Bytes payload(k.available + 2, 0x5A);
        PayloadCursor c(payload);
        c.pos = 2;
        bool failed = false;
        switch (k.width) {
            case 1:
                failed = !c.read_u8().ok();
                break;
            case 2:
                failed = !c.read_u16().ok();
                break;
            case 4:
                failed = !c.read_u32().ok();
                break;
            case 8:
                failed = !c.read_u64().ok();
                break;
        }
        EXPECT_TRUE(failed) << k.width << " with " << k.available;
        EXPECT_EQ(c.pos, 2u);
    }

    // The byte that was too little for a u16 is still there for a u8.
    const Bytes one{0x42};
    PayloadCursor c(one);
    expect_short(c.read_u16().error());
    EXPECT_EQ(*c.read_u8(), 0x42);
}

TEST(PayloadCursor, ReadBytes) {
    {  // A length of 0 is an empty buffer.
        const Bytes p{0, 0, 0, 0, 7};
        PayloadCursor c(p);
        auto r = c.read_bytes();
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->empty());
        EXPECT_EQ(c.pos, 4u);
    }
    {  // Exactly what remains.
        const Bytes p{2, 0, 0, 0, 0xC3, 0x28};
        PayloadCursor c(p);
        EXPECT_EQ(*c.read_bytes(), (Bytes{0xC3, 0x28}));  // not UTF-8, and no matter
        EXPECT_EQ(c.pos, 6u);
    }
    {  // A length beyond what remains: the cursor stays after the length word.
        const Bytes p{3, 0, 0, 0, 1, 2};
        PayloadCursor c(p);
        expect_short(c.read_bytes().error());
        EXPECT_EQ(c.pos, 4u);
    }
    {  // Not even a whole length word: the cursor does not move.
        const Bytes p{3, 0, 0};
        PayloadCursor c(p);
        expect_short(c.read_bytes().error());
        EXPECT_EQ(c.pos, 0u);
    }
    {  // The largest length word on a small payload.
        const Bytes p{0xFF, 0xFF, 0xFF, 0xFF, 1};
        PayloadCursor c(p);
        expect_short(c.read_bytes().error());
    }
}

TEST(PayloadCursor, ReadStringIsStrictUtf8) {
    struct Case {
        Bytes text;
        bool valid;
    };
    const Case cases[] = {
        {{}, true},
        {{'o', 'k'}, true},
        {{0xE2, 0x9C, 0x93}, true},
        {{0xC3, 0x28}, false},              // broken two-byte sequence
        {{0xC0, 0xAF}, false},              // overlong '/'
        {{0xED, 0xA0, 0x80}, false},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
        {{'a', 0xE2, 0x9C}, false},         // truncated at the end
    };
    for (const auto& k : cases) {
        Bytes p;
        put_bytes(p, k.text);
        p.push_back('!');
        PayloadCursor c(p);
        auto r = c.read_string();
        if (k.valid) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, std::string(k.text.begin(), k.text.end()));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
            EXPECT_EQ(r.error().text(), "not UTF-8");
        }
        // Valid or not, the string has been consumed.
        EXPECT_EQ(c.pos, 4 + k.text.size());
    }
}

TEST(PayloadCursor, ReadStringList) {
    {  // Count 0.
        const Bytes p{0, 0, 0, 0};
        PayloadCursor c(p);
        auto r = c.read_string_list();
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->empty());
    }
    {  // A round trip with more strings than the initial room.
        const std::vector<std::string> list{"a", "", "bc", "d", "é", "f", "ghi"};
        Bytes p;
        put_string_list(p, list);
        PayloadCursor c(p);
        EXPECT_EQ(*c.read_string_list(), list);
        EXPECT_EQ(c.pos, p.size());
    }
    {  // Count equal to the payload length passes the bound, then runs out of strings
       // after reading all that are there.
        Bytes p{12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        PayloadCursor c(p);
        expect_short(c.read_string_list().error());
        EXPECT_EQ(c.pos, 12u);
    }
    {  // One past the payload length fails before any string is read.
        Bytes p{13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        PayloadCursor c(p);
        expect_short(c.read_string_list().error());
        EXPECT_EQ(c.pos, 4u);
    }
    {  // A forged huge count.
        Bytes p{0xFF, 0xFF, 0xFF, 0xFF};
        PayloadCursor c(p);
        expect_short(c.read_string_list().error());
    }
    {  // Within the bound, too few strings.
        Bytes p;
        put_u32(p, 3);
        put_string(p, "x");
        PayloadCursor c(p);
        expect_short(c.read_string_list().error());
    }
    {  // One bad string fails the list with its text.
        Bytes p;
        put_u32(p, 2);
        put_string(p, "x");
        put_bytes(p, Bytes{0xC3, 0x28});
        PayloadCursor c(p);
        auto r = c.read_string_list();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "not UTF-8");
    }
    {  // Fewer than 4 bytes for the count.
        Bytes p{1, 0};
        PayloadCursor c(p);
        expect_short(c.read_string_list().error());
    }
}

TEST(PayloadCursor, EmptyPayload) {
    PayloadCursor c(std::span<const uint8_t>{});
    expect_short(c.read_u8().error());
    expect_short(c.read_bytes().error());
    expect_short(c.read_string().error());
    expect_short(c.read_string_list().error());
    EXPECT_EQ(c.pos, 0u);
}

}  // namespace
}  // namespace dera::proto

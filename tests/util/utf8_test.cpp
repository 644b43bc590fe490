/*
 * Tests the UTF-8 helpers: strict validation, lossy conversion that puts U+FFFD in place of bad
 * sequences, and decoding the first or last character of a text together with its byte length.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace dera {
namespace {

TEST(Utf8, StrictValidity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},             // été
        {"\xE4\xB8\xAD", true},                  // 中
        {"\xF0\x9F\x98\x80", true},              // 😀
        {"\xC3\x28", false},                     // bad continuation
        {"\xC0\xAF", false},                     // overlong
        {"\xE0\x80\xAF", false},                 // overlong, 3 bytes
        {"\xED\xA0\x80", false},                 // surrogate
        {"\xF4\x90\x80\x80", false},             // past U+10FFFF
        {"\xE4\xB8", false},                     // truncated
        {"\xFF", false},
    };
    // A failing case prints its raw bytes, invalid ones included.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    // EF BF BD is the encoding of U+FFFD. The literal is split after \xFF so the b is not read as
    // part of the hex escape.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one maximal subpart: one replacement.
    EXPECT_EQ(utf8_lossy("\xE4\xB8z"), "\xEF\xBF\xBDz");
    // Only C3 is replaced; the ( that broke the sequence is kept as its own character.
    EXPECT_EQ(utf8_lossy("\xC3\x28"), "\xEF\xBF\xBD(");
}

TEST(Utf8FrontBack, DecodeCharacters) {
    EXPECT_EQ(utf8_front("abc").code, U'a');
    EXPECT_EQ(utf8_front("\xc3\xa9z").code, U'\u00e9');
    EXPECT_EQ(utf8_front("\xc3\xa9z").len, 2u);
    // utf8_back decodes backward from the end, so it skips the z and returns the three-byte
    // character and its length.
    EXPECT_EQ(utf8_back("z\xe2\x9d\xaf").code, U'\u276f');
    EXPECT_EQ(utf8_back("z\xe2\x9d\xaf").len, 3u);
    EXPECT_EQ(utf8_back("\xf0\x9f\x94\x94").code, U'\U0001f514');
    EXPECT_EQ(utf8_back("\xf0\x9f\x94\x94").len, 4u);
}

}  // namespace
}  // namespace dera

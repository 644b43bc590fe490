#include "alert/white_space.h"

#include <gtest/gtest.h>

namespace dera {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        // U+00A0, U+0085, U+3000, U+2028 and U+205F are white space.
        {"\xc2\xa0\xc2\x85x\xe3\x80\x80", "x"},
        {"\xe2\x80\xa8x\xe2\x81\x9f", "x"},
        // U+200B (zero width space) and U+FEFF are not.
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},
        {"x\xef\xbb\xbf", "x\xef\xbb\xbf"},
        // A four-byte character at either end stays whole.
        {" \xf0\x9f\x94\x94 ", "\xf0\x9f\x94\x94"},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(trim_white_space(text), want);
    }
}

TEST(Utf8FrontBack, DecodeCharacters) {
    EXPECT_EQ(utf8_front("abc").code, U'a');
    EXPECT_EQ(utf8_front("\xc3\xa9z").code, U'\u00e9');
    EXPECT_EQ(utf8_front("\xc3\xa9z").len, 2u);
    EXPECT_EQ(utf8_back("z\xe2\x9d\xaf").code, U'\u276f');
    EXPECT_EQ(utf8_back("z\xe2\x9d\xaf").len, 3u);
    EXPECT_EQ(utf8_back("\xf0\x9f\x94\x94").code, U'\U0001f514');
    EXPECT_EQ(utf8_back("\xf0\x9f\x94\x94").len, 4u);
}

}  // namespace
}  // namespace dera

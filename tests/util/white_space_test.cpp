#include "util/white_space.h"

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

TEST(TrimWhiteSpace, EndOnlyKeepsTheStart) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\n", ""},
        {" bash\n", " bash"},
        {"a b\xc2\xa0\xe3\x80\x80", "a b"},
        {"\xf0\x9f\x94\x94\r\n", "\xf0\x9f\x94\x94"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(trim_white_space_end(text), want);
    }
}

}  // namespace
}  // namespace dera

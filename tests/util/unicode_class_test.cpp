// The Unicode character classes the daemon uses.
#include "util/unicode_class.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dera {
namespace {

TEST(Alphabetic, LettersOfEveryScriptAndMarksThatSpellThem) {
    // Besides plain letters, the accepted set holds a spacing vowel sign, a circled letter and a
    // letter-number, so a letter-category test alone would not pass.
    for (char32_t c : {U'a', U'Z', U'\u00aa', U'é', U'ж', U'漢', U'\u0915', U'\u093e', U'\u24b6',
                       U'\u2170', U'\U00010400'}) {
        EXPECT_TRUE(is_unicode_alphabetic(c)) << static_cast<uint32_t>(c);
    }
    // A combining mark, an Arabic-Indic digit, box drawing, an emoji and the last codepoint are
    // all refused.
    for (char32_t c : {U'0', U'?', U' ', U'\u00a9', U'\u0301', U'\u2500', U'\u0660', U'\U0001F600',
                       U'\U0010FFFF'}) {
        EXPECT_FALSE(is_unicode_alphabetic(c)) << static_cast<uint32_t>(c);
    }
}

TEST(Numeric, DigitsAndNumbersOfEveryKind) {
    // Superscripts, fractions, Roman numerals, circled digits, fullwidth and mathematical digits
    // count as numeric, not only decimal digits.
    for (char32_t c : {U'0', U'9', U'\u00b2', U'\u00bd', U'\u0660', U'\u2160', U'\u2460', U'\uff11',
                       U'\U0001D7CE'}) {
        EXPECT_TRUE(is_unicode_numeric(c)) << static_cast<uint32_t>(c);
    }
    // U+00AA, alphabetic above, is refused here.
    for (char32_t c : {U'a', U'/', U'-', U'\u00aa', U'\u4e00', U'\U0001F600', U'\U0010FFFF'}) {
        EXPECT_FALSE(is_unicode_numeric(c)) << static_cast<uint32_t>(c);
    }
}

}  // namespace
}  // namespace dera

/*
 * Implements the White_Space test as a fixed list of code points, and trims text by passing that
 * test to the generic trimming templates from the header.
 */
#include "util/white_space.h"

namespace dera {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    return trim_chars(text, is_unicode_white_space);
}

std::string_view trim_white_space_end(std::string_view text) {
    return trim_chars_end(text, is_unicode_white_space);
}

}  // namespace dera

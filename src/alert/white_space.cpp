/*
 * Decodes single UTF-8 characters from either end of a text and trims Unicode white space with
 * them. trim_white_space walks in from the front with utf8_front and from the back with utf8_back.
 */
#include "alert/white_space.h"

namespace dera {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

Utf8Char utf8_front(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    size_t len = 1;
    char32_t code = b0;
    // The lead byte fixes the length and its payload bits: for C3 A9, len is 2 and code is (0x03
    // << 6) | 0x29 = 0xE9. A stray continuation byte is below 0xC0, so it decodes as itself with
    // length 1.
    if (b0 >= 0xF0) {
        len = 4;
        code = b0 & 0x07;
    } else if (b0 >= 0xE0) {
        len = 3;
        code = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
        len = 2;
        code = b0 & 0x1F;
    }
    if (len > text.size()) return {b0, 1};  // not valid UTF-8: take the byte alone
    for (size_t i = 1; i < len; ++i) {
        code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return {code, len};
}

Utf8Char utf8_back(std::string_view text) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    return utf8_front(text.substr(start));
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = utf8_front(text);
        if (!is_unicode_white_space(c.code)) break;
        text.remove_prefix(c.len);
    }
    while (!text.empty()) {
        const Utf8Char c = utf8_back(text);
        if (!is_unicode_white_space(c.code)) break;
        text.remove_suffix(c.len);
    }
    return text;
}

}  // namespace dera

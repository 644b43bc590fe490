// Unicode white space in UTF-8 text: the characters with the White_Space property, and
// trimming them (or any other characters) off the ends of a text.
#pragma once

#include <string_view>

#include "util/utf8.h"

namespace dera {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` (valid UTF-8) without the characters that `drop` picks at its end.
template <typename Pred>
std::string_view trim_chars_end(std::string_view text, Pred drop) {
    while (!text.empty()) {
        const Utf8Char c = utf8_back(text);
        if (!drop(c.code)) break;
        text.remove_suffix(c.len);
    }
    return text;
}

// `text` (valid UTF-8) without the characters that `drop` picks at its start and end.
template <typename Pred>
std::string_view trim_chars(std::string_view text, Pred drop) {
    while (!text.empty()) {
        const Utf8Char c = utf8_front(text);
        if (!drop(c.code)) break;
        text.remove_prefix(c.len);
    }
    return trim_chars_end(text, drop);
}

// `text` (valid UTF-8) without its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);
// `text` (valid UTF-8) without its trailing white space.
std::string_view trim_white_space_end(std::string_view text);

}  // namespace dera

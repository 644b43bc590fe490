// Unicode white space in UTF-8 text: the characters with the White_Space property,
// as the alert code trims settings lines, notification bodies and screen lines.
#pragma once

#include <string_view>

namespace dera {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// One character decoded from the front of valid UTF-8 text, with its length in bytes.
struct Utf8Char {
    char32_t code = 0;
    size_t len = 0;
};
// The first character of `text`, which must be valid UTF-8 and not empty.
Utf8Char utf8_front(std::string_view text);
// The last character of `text`, which must be valid UTF-8 and not empty.
Utf8Char utf8_back(std::string_view text);

// `text` (valid UTF-8) without its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace dera

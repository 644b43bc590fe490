// UTF-8: strict checking, lossy decoding and taking characters off either end of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dera {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(const uint8_t* data, size_t len) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), len));
}

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// True for a byte that continues a character rather than beginning one.
inline bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// One character decoded from the front of valid UTF-8 text, with its length in bytes.
struct Utf8Char {
    char32_t code = 0;
    size_t len = 0;
};
// The first character of `text`, which must be valid UTF-8 and not empty.
Utf8Char utf8_front(std::string_view text);
// The last character of `text`, which must be valid UTF-8 and not empty.
Utf8Char utf8_back(std::string_view text);

}  // namespace dera

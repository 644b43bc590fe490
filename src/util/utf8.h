// Strict UTF-8 checking and lossy decoding.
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

}  // namespace dera

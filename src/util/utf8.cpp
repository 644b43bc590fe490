/*
 * Validates, repairs and decodes UTF-8. utf8_sequence checks one sequence at a time, enforcing
 * lead-byte ranges and the narrower second-byte ranges that exclude overlong forms, surrogates and
 * values past U+10FFFF. is_valid_utf8 and utf8_lossy walk a string with it. utf8_front and
 * utf8_back decode from the lead byte alone, without checking continuation bytes.
 */
#include "util/utf8.h"

namespace dera {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is invalid. For an
// invalid one, *bad_len is the length of its maximal invalid subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad_len) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    *bad_len = 1;
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // A second byte of at least A0 after E0 excludes overlong forms; a cap of 9F after ED
        // excludes surrogates D800 through DFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        // A second byte of at least 90 after F0 excludes overlong forms; a cap of 8F after F4
        // keeps the value at or below U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text has the k bytes present as its invalid part;
        // for example, E2 82 at the end gives bad_len 2.
        if (i + k >= s.size()) {
            *bad_len = k;
            return 0;
        }
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) {
            *bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad;
        const size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad;
        const size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0) {
            // Writes one U+FFFD per maximal invalid subpart, then skips exactly those bytes.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

Utf8Char utf8_front(std::string_view text) {
    // text must be non-empty. A lead byte sets the length, and continuation bytes contribute their
    // low six bits without being checked.
    const auto b0 = static_cast<unsigned char>(text[0]);
    size_t len = 1;
    char32_t code = b0;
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
    while (start > 0 && text.size() - start < 4 && is_utf8_continuation(text[start])) --start;
    return utf8_front(text.substr(start));
}

}  // namespace dera

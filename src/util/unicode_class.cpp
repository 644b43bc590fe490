#include "util/unicode_class.h"

#include <algorithm>
#include <iterator>

namespace dera {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr CodeRange kAlphabetic[] = {
#include "util/alphabetic_table.inc"
};

constexpr CodeRange kNumeric[] = {
#include "util/numeric_table.inc"
};

template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    // The first range that ends at or after c holds c when it starts at or before it.
    const auto* it = std::lower_bound(std::begin(ranges), std::end(ranges), c,
                                      [](const CodeRange& r, char32_t v) { return r.last < v; });
    return it != std::end(ranges) && it->first <= c;
}

}  // namespace

bool is_unicode_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return in_ranges(kAlphabetic, c);
}

bool is_unicode_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return in_ranges(kNumeric, c);
}

}  // namespace dera

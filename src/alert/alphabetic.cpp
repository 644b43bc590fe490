#include "alert/alphabetic.h"

#include <algorithm>
#include <iterator>

namespace dera {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr CodeRange kAlphabetic[] = {
#include "alert/alphabetic_table.inc"
};

}  // namespace

bool is_unicode_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The first range that ends at or after c holds c when it starts at or before it.
    const auto* it = std::lower_bound(std::begin(kAlphabetic), std::end(kAlphabetic), c,
                                      [](const CodeRange& r, char32_t v) { return r.last < v; });
    return it != std::end(kAlphabetic) && it->first <= c;
}

}  // namespace dera

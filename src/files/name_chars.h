// The characters a stored file name keeps besides ASCII letters and digits: every code
// point that Unicode calls alphabetic or numeric, as sorted, disjoint ranges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dera {

struct CodeRange {
    uint32_t first;
    uint32_t last;  // inclusive
};

extern const CodeRange kNameCharRanges[];
extern const size_t kNameCharRangeCount;

// Whether the code point is alphabetic or numeric in Unicode's sense.
bool is_alphanumeric(uint32_t code_point);

}  // namespace dera

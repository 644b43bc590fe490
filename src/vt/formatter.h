// Plain-text rendering of a terminal's rows (history and active screen).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vt/emulator.h"

namespace dera::vt {

// A position in the active screen's rows, counted from the oldest history row.
struct ScreenPoint {
    size_t row = 0;
    uint16_t x = 0;
};

struct FormatOptions {
    bool unwrap = false;
    bool trim = true;
    std::optional<ScreenPoint> start;  // both or neither
    std::optional<ScreenPoint> end;
    bool rectangle = false;
};

// Rows of the active screen including its history.
size_t screen_total_rows(const Emulator& t);
// Reads row `row` (0 = oldest history row) of the active screen.
void screen_read_row(const Emulator& t, size_t row, RowCells& out);

std::string format_plain(const Emulator& t, const FormatOptions& opts);

}  // namespace dera::vt

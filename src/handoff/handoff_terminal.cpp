/*
 * Rebuilds a handed-over session's terminal from its recorded snapshot at a corrected size. When
 * the snapshot won't restore, it falls back to a fresh empty terminal of that size and keeps the
 * reason.
 */
#include "handoff/handoff_terminal.h"

#include <algorithm>

namespace dera {

namespace {

// The size a record's terminal is rebuilt at.
PtySize handoff_terminal_size(const CarriedSession& state) {
    PtySize size;
    // Zero columns or rows become 1, so a record saying 0×24 gives a 1×24 terminal, while cell
    // pixels are capped at kMaxCellPixels.
    size.cols = state.cols == 0 ? 1 : state.cols;
    size.rows = state.rows == 0 ? 1 : state.rows;
    size.cell_w = std::min(state.cell_w, kMaxCellPixels);
    size.cell_h = std::min(state.cell_h, kMaxCellPixels);
    return size;
}

}  // namespace

RebuiltTerminal rebuild_terminal(const HandoffSession& record) {
    const PtySize size = handoff_terminal_size(record.state);
    auto restored = restore_terminal(record.snapshot, record.state.scrollback, size.cols, size.rows,
                                     size.cell_w, size.cell_h);
    if (restored) return RebuiltTerminal{std::nullopt, std::move(restored)};
    RebuiltTerminal fresh{std::move(restored).error(),
                          new_terminal(size.cols, size.rows, record.state.scrollback)};
    // new_terminal takes no cell pixel size, so the resize is what gives the fresh terminal the
    // recorded cell size.
    if (fresh.terminal) fresh.terminal->resize(size.cols, size.rows, size.cell_w, size.cell_h);
    return fresh;
}

}  // namespace dera

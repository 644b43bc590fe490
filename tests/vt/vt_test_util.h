// Helpers shared by the engine's tests: a terminal driven through the C
// interface, with the replies and callback events it produced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vt/ghostty_vt.h"

namespace dera::vt::test {

class Term {
  public:
    Term(uint16_t cols, uint16_t rows);
    ~Term();
    Term(const Term&) = delete;
    Term& operator=(const Term&) = delete;

    GhosttyTerminal handle() const { return t_; }
    void write(std::string_view bytes);
    // Registers a write-pty callback that collects replies in `replies`.
    void capture_replies();
    std::string take_replies();

    // Active screen rows, trailing blanks trimmed.
    std::vector<std::string> screen() const;
    // One row of the active screen (y) or of the history (history_row).
    std::string row(uint16_t y) const;
    std::string history_row(uint32_t y) const;
    size_t history_rows() const;
    // The formatter's whole-terminal text with the given options.
    std::string format(bool unwrap, bool trim) const;
    uint16_t cursor_x() const;
    uint16_t cursor_y() const;
    bool on_alternate() const;

    std::string replies;

  private:
    std::string format_row(GhosttyPointTag tag, uint32_t y) const;
    GhosttyTerminal t_ = nullptr;
};

}  // namespace dera::vt::test

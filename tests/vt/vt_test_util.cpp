/*
 * Wraps a ghostty terminal handle for tests. The constructor creates the handle and the destructor
 * frees it, and write feeds raw bytes to the VT parser. The getters read cursor, screen and
 * scrollback state back through ghostty_terminal_get. Row text comes from a one-row selection run
 * through the formatter, while format runs the formatter over the whole terminal. Pty replies
 * reach the public replies string only after capture_replies installs the callback, and
 * take_replies drains them.
 */
#include "vt_test_util.h"

#include <stdexcept>

namespace dera::vt::test {

namespace {
// Write-pty callback: userdata is the Term registered in capture_replies, so every reply byte is
// appended to that Term's replies.
void collect(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len) {
    static_cast<Term*>(userdata)->replies.append(reinterpret_cast<const char*>(data), len);
}
}  // namespace

Term::Term(uint16_t cols, uint16_t rows) {
    if (ghostty_terminal_new(nullptr, &t_, cols, rows) != GHOSTTY_SUCCESS || !t_)
        throw std::runtime_error("ghostty_terminal_new failed");
}

Term::~Term() {
    ghostty_terminal_free(t_);
}

void Term::write(std::string_view bytes) {
    ghostty_terminal_vt_write(t_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void Term::capture_replies() {
    // The callback casts this pointer back, so the Term must stay at this address while replies
    // can arrive; copying is deleted.
    ghostty_terminal_set(t_, GHOSTTY_TERMINAL_OPT_USERDATA, this);
    ghostty_terminal_set(t_, GHOSTTY_TERMINAL_OPT_WRITE_PTY,
                         reinterpret_cast<const void*>(&collect));
}

std::string Term::take_replies() {
    std::string r;
    // Swapping leaves replies empty, so each call returns only what arrived since the previous
    // take.
    r.swap(replies);
    return r;
}

std::string Term::format_row(GhosttyPointTag tag, uint32_t y) const {
    uint16_t cols = 0;
    ghostty_terminal_get(t_, GHOSTTY_TERMINAL_DATA_COLS, &cols);
    GhosttySelection sel{};
    sel.size = sizeof sel;
    GhosttyPoint p{};
    p.tag = tag;
    p.value.coordinate.y = y;
    sel.start.size = sizeof(GhosttyGridRef);
    sel.end.size = sizeof(GhosttyGridRef);
    if (ghostty_terminal_grid_ref(t_, p, &sel.start) != GHOSTTY_SUCCESS)
        throw std::runtime_error("grid_ref failed");
    // Start keeps x = 0 and end takes the last column, so 80 columns select x 0 through 79 of row
    // y.
    p.value.coordinate.x = uint16_t(cols - 1);
    if (ghostty_terminal_grid_ref(t_, p, &sel.end) != GHOSTTY_SUCCESS)
        throw std::runtime_error("grid_ref failed");
    GhosttyFormatter f = nullptr;
    // Only the selection option is set here; emit, unwrap and trim stay at the formatter's
    // defaults.
    ghostty_formatter_terminal_new(nullptr, &f, t_);
    ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_SELECTION, &sel);
    uint8_t* buf = nullptr;
    size_t len = 0;
    ghostty_formatter_format_alloc(f, nullptr, &buf, &len);
    // Copy into an owned string before the library buffer is released with its length.
    std::string s(reinterpret_cast<const char*>(buf), len);
    ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
    return s;
}

std::string Term::row(uint16_t y) const {
    return format_row(GHOSTTY_POINT_TAG_ACTIVE, y);
}

std::string Term::history_row(uint32_t y) const {
    return format_row(GHOSTTY_POINT_TAG_HISTORY, y);
}

size_t Term::history_rows() const {
    size_t n = 0;
    // This count bounds the valid indices for history_row.
    ghostty_terminal_get(t_, GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS, &n);
    return n;
}

std::vector<std::string> Term::screen() const {
    uint16_t rows = 0;
    ghostty_terminal_get(t_, GHOSTTY_TERMINAL_DATA_ROWS, &rows);
    std::vector<std::string> out;
    for (uint16_t y = 0; y < rows; y++) out.push_back(row(y));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string Term::format(bool unwrap, bool trim) const {
    GhosttyFormatter f = nullptr;
    ghostty_formatter_terminal_new(nullptr, &f, t_);
    GhosttyFormatterFormat fmt = GHOSTTY_FORMATTER_FORMAT_PLAIN;
    ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_EMIT, &fmt);
    ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_UNWRAP, &unwrap);
    ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_TRIM, &trim);
    uint8_t* buf = nullptr;
    size_t len = 0;
    ghostty_formatter_format_alloc(f, nullptr, &buf, &len);
    std::string s(reinterpret_cast<const char*>(buf), len);
    ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
    return s;
}

uint16_t Term::cursor_x() const {
    uint16_t v = 0;
    ghostty_terminal_get(t_, GHOSTTY_TERMINAL_DATA_CURSOR_X, &v);
    return v;
}

uint16_t Term::cursor_y() const {
    uint16_t v = 0;
    ghostty_terminal_get(t_, GHOSTTY_TERMINAL_DATA_CURSOR_Y, &v);
    return v;
}

bool Term::on_alternate() const {
    GhosttyTerminalScreen s = GHOSTTY_TERMINAL_SCREEN_PRIMARY;
    ghostty_terminal_get(t_, GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN, &s);
    // If the get fails, s stays primary, so the result is false.
    return s == GHOSTTY_TERMINAL_SCREEN_ALTERNATE;
}

}  // namespace dera::vt::test

// libFuzzer target: arbitrary program output fed to a terminal, with sizes,
// resizes, small scrollback budgets and formatting picked from the input.
//
// Input: byte 0 and 1 pick the size, byte 2 the scrollback budget; the rest
// is a sequence of commands: 0xF0 resize (2 bytes), 0xF1 format the screen,
// 0xF2 toggle grapheme clustering by default, anything else starts a write of
// the following (byte & 0x3F) + 1 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vt/ghostty_vt.h"

namespace {

// Gets the size_t counter that LLVMFuzzerTestOneInput registers as the terminal's userdata;
// on_notify adds to the same counter.
void on_write_pty(GhosttyTerminal, void* u, const uint8_t* d, size_t n) {
    // touch the bytes so that a bad pointer shows up
    auto* sum = static_cast<size_t*>(u);
    for (size_t i = 0; i < n; i++) *sum += d[i];
}
// Reports the same fixed values whatever size the terminal currently has, including after a resize
// command.
bool on_size(GhosttyTerminal, void*, GhosttySizeReportSize* out) {
    *out = GhosttySizeReportSize{24, 80, 8, 16};
    return true;
}
void on_clipboard(GhosttyTerminal, void*, const GhosttyClipboardWrite* req) {
    GhosttyClipboardWriteReply r{sizeof r, GHOSTTY_CLIPBOARD_WRITE_SUCCESS, false};
    // Reads the last byte of the clipboard payload so that a wrong length or pointer is touched;
    // the reply is sent only when a reply callback is given.
    if (req->data.len) (void)req->data.ptr[req->data.len - 1];
    if (req->reply) req->reply(req->reply_userdata, &r);
}
void on_notify(GhosttyTerminal, void* u, GhosttyStrings s) {
    auto* sum = static_cast<size_t*>(u);
    for (size_t i = 0; i < s.title.len; i++) *sum += s.title.ptr[i];
    for (size_t i = 0; i < s.body.len; i++) *sum += s.body.ptr[i];
}

void format_all(GhosttyTerminal t, bool with_selection) {
    GhosttyFormatter f = nullptr;
    // When no formatter can be made, nothing is formatted and nothing needs freeing.
    if (ghostty_formatter_terminal_new(nullptr, &f, t) != GHOSTTY_SUCCESS) return;
    bool unwrap = true;
    ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_UNWRAP, &unwrap);
    if (with_selection) {
        uint16_t cols = 0, rows = 0;
        ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_COLS, &cols);
        ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_ROWS, &rows);
        GhosttySelection sel{};
        sel.size = sizeof sel;
        GhosttyPoint p{};
        p.tag = GHOSTTY_POINT_TAG_SCREEN;
        // The start point's y stays 0 from value-initialization, so the selection starts on the
        // top screen row at half the width: 7 columns give x = 3.
        p.value.coordinate.x = uint16_t(cols / 2);
        sel.start.size = sel.end.size = sizeof(GhosttyGridRef);
        ghostty_terminal_grid_ref(t, p, &sel.start);
        p.tag = GHOSTTY_POINT_TAG_ACTIVE;
        p.value.coordinate.x = uint16_t(cols - 1);
        // The end is the bottom-right cell of the active area: 7 columns and 3 rows give (6, 2).
        p.value.coordinate.y = uint16_t(rows - 1);
        ghostty_terminal_grid_ref(t, p, &sel.end);
        // Odd widths select a rectangle, even widths a stream of text: 7 columns make a rectangle,
        // 8 do not.
        sel.rectangle = (cols & 1) != 0;
        ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_SELECTION, &sel);
    }
    uint8_t* buf = nullptr;
    size_t len = 0;
    // The buffer is freed only when formatting succeeded, with the length it reported.
    if (ghostty_formatter_format_alloc(f, nullptr, &buf, &len) == GHOSTTY_SUCCESS)
        ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Columns range from 1 to 160 and rows from 1 to 50: data[0] = 200 gives 1 + 40 = 41 columns.
    auto cols = uint16_t(1 + data[0] % 160);
    auto rows = uint16_t(1 + data[1] % 50);
    // The budget runs from 0 to 255 * 512 = 130560 bytes, so a zero byte allows no scrollback.
    uint64_t budget = uint64_t(data[2]) * 512;
    GhosttyTerminal t = nullptr;
    if (ghostty_terminal_new(nullptr, &t, cols, rows) != GHOSTTY_SUCCESS) return 0;
    size_t sum = 0;
    // The callbacks write through this pointer to a local, so the terminal is freed before this
    // function returns.
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_USERDATA, &sum);
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_WRITE_PTY,
                         reinterpret_cast<const void*>(&on_write_pty));
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SIZE, reinterpret_cast<const void*>(&on_size));
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_CLIPBOARD_WRITE,
                         reinterpret_cast<const void*>(&on_clipboard));
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_DESKTOP_NOTIFICATION,
                         reinterpret_cast<const void*>(&on_notify));
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget);
    uint64_t cont = 4096;
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES, &cont);
    bool grapheme = false;

    size_t i = 3;
    while (i < size) {
        uint8_t op = data[i++];
        // A 0xF0 with fewer than two bytes left falls through to the write branch and writes the
        // rest as text.
        if (op == 0xF0 && i + 2 <= size) {
            auto c = uint16_t(1 + data[i] % 160);
            auto r = uint16_t(1 + data[i + 1] % 50);
            i += 2;
            ghostty_terminal_resize(t, c, r, 8, 16);
        } else if (op == 0xF1) {
            // Whether a selection is used depends on the parity of the read position.
            format_all(t, (i & 1) != 0);
        } else if (op == 0xF2) {
            grapheme = !grapheme;
            GhosttyTerminalModeConfig m{2027, grapheme};
            ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_MODE_DEFAULT, &m);
        } else {
            // Writes take 1 to 64 bytes: op 0x41 writes 2.
            size_t n = size_t(op & 0x3F) + 1;
            // Clamping to what is left ends the loop on a short input.
            if (n > size - i) n = size - i;
            ghostty_terminal_vt_write(t, data + i, n);
            i += n;
        }
    }
    // A last format runs after every command, so each input is formatted at least once.
    format_all(t, false);
    GhosttyTerminalMemoryUsage m{};
    m.size = sizeof m;
    ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m);
    ghostty_terminal_free(t);
    return 0;
}

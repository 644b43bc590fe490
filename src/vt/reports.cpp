// Answers to the program's queries (DSR, DA, DECRQM, XTVERSION, XTWINOPS,
// kitty keyboard flags, DECRQSS) and the state those requests change.
#include <algorithm>
#include <cstdio>
#include <string>

#include "vt/emulator.h"

namespace dera::vt {

// Any parameter other than 5 or 6 gets no reply when there is no marker; a zero or absent
// parameter reads as 0 here because zero is not mapped to a default.
void Emulator::device_status(const Sequence& seq) {
    Cursor& c = active_->cursor;
    char buf[64];
    uint16_t what = seq.param(0, 0, false);
    if (seq.marker == 0) {
        if (what == 5) {
            reply("\x1b[0n");
        } else if (what == 6) {
            // The report is 1-based; in origin mode the row counts from the top margin, and the
            // column counts from the left margin only while left/right margin mode is on. For
            // example, a cursor at y=7 with top_=5 in origin mode reports row 3.
            int row = c.y + 1, col = c.x + 1;
            if (c.origin) {
                row -= top_;
                if (lrmm_) col -= left_;
            }
            std::snprintf(buf, sizeof buf, "\x1b[%d;%dR", row, col);
            reply(buf);
        }
        return;
    }
    // Any non-zero marker reaches this branch. The position report here carries a third field
    // fixed at 1.
    if (what == 6) {
        int row = c.y + 1, col = c.x + 1;
        if (c.origin) {
            row -= top_;
            if (lrmm_) col -= left_;
        }
        std::snprintf(buf, sizeof buf, "\x1b[?%d;%d;1R", row, col);
        reply(buf);
    } else if (what == 996) {
        // Dark is only the value handed to the callback; no answer goes out unless the callback
        // exists and returns true.
        GhosttyColorScheme scheme = GHOSTTY_COLOR_SCHEME_DARK;
        if (cb.color_scheme && cb.color_scheme(cb.self, cb.userdata, &scheme)) {
            reply(scheme == GHOSTTY_COLOR_SCHEME_LIGHT ? "\x1b[?997;2n" : "\x1b[?997;1n");
        }
    }
}

void Emulator::device_attributes(const Sequence& seq) {
    // Only an absent or zero first parameter is answered, since zero maps to the default 0; any
    // other request is ignored.
    if (seq.param(0, 0) != 0) return;
    // These defaults are what the callback sees and may overwrite; a callback returning false
    // suppresses the reply entirely.
    GhosttyDeviceAttributes da{};
    da.primary.conformance_level = 62;
    da.primary.features[0] = 22;
    da.primary.num_features = 1;
    da.secondary.device_type = 1;
    da.secondary.firmware_version = 10;
    if (cb.device_attributes && !cb.device_attributes(cb.self, cb.userdata, &da)) return;
    std::string out;
    char buf[64];
    if (seq.marker == 0) {
        std::snprintf(buf, sizeof buf, "\x1b[?%u", unsigned(da.primary.conformance_level));
        out = buf;
        // The feature count comes from the callback, so it is clamped to the array size before
        // indexing features.
        size_t n =
            std::min<size_t>(da.primary.num_features, GHOSTTY_DEVICE_ATTRIBUTES_MAX_FEATURES);
        for (size_t i = 0; i < n; i++) {
            std::snprintf(buf, sizeof buf, ";%u", unsigned(da.primary.features[i]));
            out += buf;
        }
        out += 'c';
    } else if (seq.marker == '>') {
        std::snprintf(buf, sizeof buf, "\x1b[>%u;%u;%uc", unsigned(da.secondary.device_type),
                      unsigned(da.secondary.firmware_version),
                      unsigned(da.secondary.rom_cartridge));
        out = buf;
    } else if (seq.marker == '=') {
        // The tertiary answer is a DCS string carrying the unit id as eight uppercase hex digits.
        std::snprintf(buf, sizeof buf, "\x1bP!|%08X\x1b\\", unsigned(da.tertiary.unit_id));
        out = buf;
    } else {
        return;
    }
    reply(out);
}

// DECRQM: whether a mode is set, reset or unknown.
void Emulator::mode_status(const Sequence& seq) {
    uint16_t mode = seq.param(0, 0, false);
    bool dec = seq.marker == '?';
    char buf[48];
    // Only the first parameter is used; the '?' prefix is echoed so the answer matches the
    // request's form, and mode_report supplies the status number.
    std::snprintf(buf, sizeof buf, "\x1b[%s%u;%d$y", dec ? "?" : "", unsigned(mode),
                  mode_report(mode, dec));
    reply(buf);
}

// XTVERSION: the name and version of the terminal.
void Emulator::version_report() {
    reply("\x1bP>|dera 0.1.0\x1b\\");
}

void Emulator::window_ops(const Sequence& seq) {
    uint16_t op = seq.param(0, 0, false);
    char buf[64];
    // All three size reports need the size callback to return true, or nothing is sent. Operation
    // 14 multiplies the cell size by the grid: 24 rows of 16-pixel cells gives 384.
    if (op == 14 || op == 16 || op == 18) {
        GhosttySizeReportSize sz{};
        if (!cb.size || !cb.size(cb.self, cb.userdata, &sz)) return;
        if (op == 14)
            std::snprintf(buf, sizeof buf, "\x1b[4;%u;%ut", unsigned(sz.rows * sz.cell_height),
                          unsigned(sz.columns * sz.cell_width));
        else if (op == 16)
            std::snprintf(buf, sizeof buf, "\x1b[6;%u;%ut", unsigned(sz.cell_height),
                          unsigned(sz.cell_width));
        else
            std::snprintf(buf, sizeof buf, "\x1b[8;%u;%ut", unsigned(sz.rows),
                          unsigned(sz.columns));
        reply(buf);
    } else if (op == 22) {
        // Pushes beyond 16 saved titles are dropped silently rather than evicting the oldest.
        if (title_stack_.size() < 16) title_stack_.push_back(title_);
    } else if (op == 23) {
        if (!title_stack_.empty()) {
            // The title is applied through set_title before the entry is popped, so the stored
            // string is still alive during the call.
            set_title(title_stack_.back());
            title_stack_.pop_back();
        }
    }
}

void Emulator::kitty_keyboard(const Sequence& seq) {
    auto& stack = active_->kitty_flags;
    switch (seq.marker) {
        case '?': {
            char buf[32];
            std::snprintf(buf, sizeof buf, "\x1b[?%uu", unsigned(stack.back()));
            reply(buf);
            break;
        }
        case '>':
            // When the stack holds 16 entries, the bottom entry is removed to make room for the
            // new one.
            if (stack.size() >= 16) stack.erase(stack.begin());
            // Only the low five flag bits are kept; a zero parameter pushes 0.
            stack.push_back(uint8_t(seq.param(0, 0) & 0x1F));
            break;
        case '<': {
            // The pop count defaults to 1, and an explicit 0 also becomes 1.
            size_t n = seq.param(0, 1);
            while (n-- > 0 && stack.size() > 1) stack.pop_back();
            if (n != size_t(-1) && stack.size() == 1) stack[0] = 0;
            break;
        }
        case '=': {
            auto flags = uint8_t(seq.param(0, 0, false) & 0x1F);
            // Mode 1 replaces, 2 sets and 3 clears the given bits in the top entry; a zero or
            // absent mode means 1, and any other mode changes nothing.
            int mode = seq.param(1, 1);
            if (mode == 1)
                stack.back() = flags;
            else if (mode == 2)
                stack.back() |= flags;
            else if (mode == 3)
                stack.back() &= uint8_t(~flags);
            break;
        }
        default:
            break;
    }
}

void Emulator::request_status_string(std::string_view what) {
    char buf[96];
    std::string body;
    const Cursor& c = active_->cursor;
    // The SGR answer always starts with 0, so applying it resets attributes first and then sets
    // only those the pen has.
    if (what == "m") {
        const Style& s = c.pen;
        body = "0";
        auto add = [&](const char* t) { body += ';', body += t; };
        if (s.flags & kBold) add("1");
        if (s.flags & kFaint) add("2");
        if (s.flags & kItalic) add("3");
        if (s.underline == Underline::kSingle) add("4");
        // Underline styles other than single are written as 4:n with n the enum's numeric value.
        if (s.underline > Underline::kSingle) {
            std::snprintf(buf, sizeof buf, "4:%d", int(s.underline));
            add(buf);
        }
        if (s.flags & kBlink) add("5");
        if (s.flags & kInverse) add("7");
        if (s.flags & kInvisible) add("8");
        if (s.flags & kStrikethrough) add("9");
        if (s.flags & kOverline) add("53");
        // Palette indexes 0-7 use the base code (fg 3 gives 33), 8-15 use the bright code (fg 9
        // gives 91), and others use the extended form (38:5:200). RGB writes ext:2::r:g:b with an
        // empty colour-space field. Any other kind adds nothing.
        auto color = [&](const Color& col, int base, int bright, int ext) {
            if (col.kind == Color::kPalette && col.r < 8 && base)
                std::snprintf(buf, sizeof buf, "%d", base + col.r);
            else if (col.kind == Color::kPalette && col.r < 16 && bright)
                std::snprintf(buf, sizeof buf, "%d", bright + col.r - 8);
            else if (col.kind == Color::kPalette)
                std::snprintf(buf, sizeof buf, "%d:5:%d", ext, col.r);
            else if (col.kind == Color::kRgb)
                std::snprintf(buf, sizeof buf, "%d:2::%d:%d:%d", ext, col.r, col.g, col.b);
            else
                return;
            add(buf);
        };
        color(s.fg, 30, 90, 38);
        color(s.bg, 40, 100, 48);
        // With base and bright both 0, underline colours always take the 58 extended form.
        color(s.ul, 0, 0, 58);
        body += 'm';
    } else if (what == "r") {
        // Margins are stored 0-based and reported 1-based.
        std::snprintf(buf, sizeof buf, "%d;%dr", top_ + 1, bottom_ + 1);
        body = buf;
    } else if (what == "s") {
        std::snprintf(buf, sizeof buf, "%d;%ds", left_ + 1, right_ + 1);
        body = buf;
    } else if (what == " q") {
        // A stored cursor style of 0 is reported as 1.
        std::snprintf(buf, sizeof buf, "%d q", cursor_style_ ? cursor_style_ : 1);
        body = buf;
    } else if (what == "\"q") {
        body = (c.pen.flags & kProtected) ? "1\"q" : "0\"q";
    } else if (what == "\"p") {
        body = "62;1\"p";
    } else {
        // Any unrecognised request is answered with the 0 (invalid) form of the reply.
        reply("\x1bP0$r\x1b\\");
        return;
    }
    reply("\x1bP1$r" + body + "\x1b\\");
}

}  // namespace dera::vt

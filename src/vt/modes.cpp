// Modes (SM/RM, DECSET/DECRST) and what they switch: the alternate screen,
// the saved cursor, margins, tab stops, and the soft and full resets.
#include <algorithm>

#include "vt/emulator.h"

namespace dera::vt {

namespace {

// DEC private modes DECRQM reports as set or reset (others as unknown).
constexpr DecMode kReportedDecModes[] = {
    DecMode::kCursorKeys,
    DecMode::kColumns132,
    DecMode::kReverseVideo,
    DecMode::kOrigin,
    DecMode::kAutowrap,
    DecMode::kMouseX10,
    DecMode::kCursorBlink,
    DecMode::kCursorVisible,
    DecMode::kReverseWrap,
    DecMode::kAlternateScreen,
    DecMode::kKeypad,
    DecMode::kBackarrowKey,
    DecMode::kLeftRightMargins,
    DecMode::kMouseNormal,
    DecMode::kMouseHighlight,
    DecMode::kMouseButton,
    DecMode::kMouseAny,
    DecMode::kFocusEvents,
    DecMode::kMouseUtf8,
    DecMode::kMouseSgr,
    DecMode::kAlternateScroll,
    DecMode::kMouseUrxvt,
    DecMode::kMouseSgrPixels,
    DecMode::kNumLockModifier,
    DecMode::kMetaSendsEscape,
    DecMode::kAltSendsEscape,
    DecMode::kAlternateScreenClear,
    DecMode::kSaveCursor,
    DecMode::kAlternateScreenSaveCursor,
    DecMode::kBracketedPaste,
    DecMode::kSynchronizedOutput,
    DecMode::kGraphemeClustering,
    DecMode::kColorSchemeReports,
    DecMode::kInBandResize,
};

// A linear scan of kReportedDecModes. Any number missing from it makes mode_report answer 0, even
// if a program has set it.
bool reported_dec_mode(uint16_t m) {
    return std::find(std::begin(kReportedDecModes), std::end(kReportedDecModes), DecMode(m)) !=
           std::end(kReportedDecModes);
}

// Mouse tracking modes, and mouse report encodings: one of each at a time.
constexpr DecMode kMouseTracking[] = {DecMode::kMouseNormal, DecMode::kMouseHighlight,
                                      DecMode::kMouseButton, DecMode::kMouseAny};
constexpr DecMode kMouseEncodings[] = {DecMode::kMouseUtf8, DecMode::kMouseSgr,
                                       DecMode::kMouseUrxvt, DecMode::kMouseSgrPixels};

}  // namespace

// A mode that was never stored reads as reset, so an untouched or unknown number gives false.
bool Emulator::dec_mode(uint16_t mode) const {
    auto it = dec_modes_.find(mode);
    return it != dec_modes_.end() && it->second;
}

// Runs the mode's side effect first and then records the value in dec_modes_. Each mouse case
// clears its whole group, and the final store turns the requested mode back on. Each group
// therefore holds at most one set mode: setting 1002 after 1000 leaves only 1002 set.
void Emulator::set_dec_mode(uint16_t mode, bool on) {
    switch (DecMode(mode)) {
        case DecMode::kOrigin:
            active_->cursor.origin = on;
            // The cursor is homed each time DECOM is set or reset.
            cursor_position(1, 1);
            break;
        case DecMode::kAutowrap:
            autowrap_ = on;
            break;
        case DecMode::kLeftRightMargins:
            lrmm_ = on;
            // Turning DECLRMM off restores full-width margins; turning it on keeps the current
            // ones.
            if (!on) {
                left_ = 0;
                right_ = cols_ - 1;
            }
            break;
        case DecMode::kGraphemeClustering:
            grapheme_ = on;
            break;
        // 47 only switches screens, 1047 also clears the alternate grid, and 1049 clears it and
        // saves or restores the cursor around the switch.
        case DecMode::kAlternateScreen:
            switch_screen(on, false, false);
            break;
        case DecMode::kAlternateScreenClear:
            switch_screen(on, true, false);
            break;
        case DecMode::kAlternateScreenSaveCursor:
            switch_screen(on, true, true);
            break;
        case DecMode::kSaveCursor:
            // Returns before dec_modes_ is written, so the report for 1048 stays whatever
            // dec_modes_ already held.
            if (on)
                save_cursor();
            else
                restore_cursor();
            return;  // an action, not a state
        case DecMode::kColumns132:
            // the column count is the client's; clear and home like xterm
            if (dec_mode(DecMode::kAllowColumns132)) {
                erase_display(2, false);
                set_top_bottom(0, 0);
                cursor_position(1, 1);
            }
            break;
        case DecMode::kMouseNormal:
        case DecMode::kMouseHighlight:
        case DecMode::kMouseButton:
        case DecMode::kMouseAny:
            for (DecMode m : kMouseTracking) store_dec_mode(m, false);
            break;
        case DecMode::kMouseUtf8:
        case DecMode::kMouseSgr:
        case DecMode::kMouseUrxvt:
        case DecMode::kMouseSgrPixels:
            for (DecMode m : kMouseEncodings) store_dec_mode(m, false);
            break;
        default:
            break;
    }
    dec_modes_[mode] = on;
}

void Emulator::set_ansi_mode(uint16_t mode, bool on) {
    if (mode == uint16_t(AnsiMode::kInsert)) modes_.insert = on;
    if (mode == uint16_t(AnsiMode::kNewline)) modes_.newline = on;
}

// Uses DECRPM status codes: 1 set, 2 reset, 0 not recognised. IRM and LNM are the only ANSI modes
// known here.
int Emulator::mode_report(uint16_t mode, bool dec) const {
    if (!dec) {
        if (mode == uint16_t(AnsiMode::kInsert)) return modes_.insert ? 1 : 2;
        if (mode == uint16_t(AnsiMode::kNewline)) return modes_.newline ? 1 : 2;
        return 0;
    }
    if (!reported_dec_mode(mode)) return 0;
    return dec_mode(mode) ? 1 : 2;
}

// The cursor position is carried across in both directions, so the new screen starts where the old
// one stopped. clear_alt blanks the alternate grid: with its blank cell on entering, with default
// cells on leaving.
void Emulator::switch_screen(bool alternate, bool clear_alt, bool save) {
    // active_ already points at the alternate screen here, so save_cursor stores into
    // alternate_.saved.
    if (alternate && on_alternate() && save) {
        // 1049 while already on the alternate screen: save and clear anyway
        save_cursor();
        for (int y = 0; y < rows_; y++) alternate_.grid.clear_row(y, alternate_.blank());
        return;
    }
    if (alternate == on_alternate()) return;
    if (alternate) {
        // The save happens before active_ moves, so it lands in primary_.saved, where the restore
        // on leaving finds it.
        if (save) save_cursor();
        Cursor c = primary_.cursor;
        active_ = &alternate_;
        alternate_.cursor = c;
        alternate_.pen_dirty = true;
        if (clear_alt) {
            for (int y = 0; y < rows_; y++) alternate_.grid.clear_row(y, alternate_.blank());
        }
    } else {
        Cursor c = alternate_.cursor;
        if (clear_alt)
            for (int y = 0; y < rows_; y++) alternate_.grid.clear_row(y, Cell{});
        active_ = &primary_;
        primary_.cursor = c;
        primary_.pen_dirty = true;
        // active_ is the primary again, so this reads primary_.saved and replaces the position
        // carried back from the alternate screen.
        if (save) restore_cursor();
    }
    prev_x_ = -1;
}

void Emulator::save_cursor() {
    Screen& s = *active_;
    s.saved.cursor = s.cursor;
    s.saved.valid = true;
}

// Clamps to the current size because the screen may have shrunk since the save. For example,
// column 119 saved on 120 columns comes back as column 79 on 80 columns. With nothing saved, the
// cursor becomes a default Cursor.
void Emulator::restore_cursor() {
    Screen& s = *active_;
    if (s.saved.valid) {
        s.cursor = s.saved.cursor;
        s.cursor.x = std::min(s.cursor.x, cols_ - 1);
        s.cursor.y = std::min(s.cursor.y, rows_ - 1);
    } else {
        Cursor fresh;
        fresh.charsets = {};
        s.cursor = fresh;
    }
    s.pen_dirty = true;
}

// Converts 1-based DECSTBM rows to 0-based. With 24 rows, 5;10 gives top_ 4 and bottom_ 9, and 0;0
// gives 0 and 23. A region smaller than two rows (t >= b) is ignored and the cursor does not move.
void Emulator::set_top_bottom(int top, int bottom) {
    // 1-based, 0 = default
    int t = top ? top - 1 : 0;
    int b = bottom ? bottom - 1 : rows_ - 1;
    b = std::min(b, rows_ - 1);
    if (t >= b) return;
    top_ = t;
    bottom_ = b;
    cursor_position(1, 1);
}

// Same rules for DECSLRM columns: 10;20 gives left_ 9 and right_ 19, and l >= r changes nothing.
void Emulator::set_left_right(int left, int right) {
    int l = left ? left - 1 : 0;
    int r = right ? right - 1 : cols_ - 1;
    r = std::min(r, cols_ - 1);
    if (l >= r) return;
    left_ = l;
    right_ = r;
    cursor_position(1, 1);
}

// Stops fall every eight columns from 0-based column 8, so 80 columns get stops at 8 through 72.
void Emulator::reset_tabs() {
    tabs_.assign(cols_, false);
    for (size_t x = 8; x < cols_; x += 8) tabs_[x] = true;
}

// autowrap_, lrmm_ and grapheme_ cache modes, so they are re-read from the restored dec_modes_
// below. Otherwise they would keep their old values.
void Emulator::full_reset() {
    primary_.history.clear();
    for (Screen* s : {&primary_, &alternate_}) {
        for (int y = 0; y < rows_; y++) s->grid.clear_row(y, Cell{});
        s->cursor = Cursor{};
        s->saved = SavedCursor{};
        s->kitty_flags.assign(1, 0);
        s->styles.clear();
        s->pen_dirty = true;
    }
    active_ = &primary_;
    modes_ = Modes{};
    dec_modes_ = dec_defaults_;
    autowrap_ = dec_mode(DecMode::kAutowrap);
    lrmm_ = dec_mode(DecMode::kLeftRightMargins);
    grapheme_ = dec_mode(DecMode::kGraphemeClustering);
    top_ = 0;
    bottom_ = rows_ - 1;
    left_ = 0;
    right_ = cols_ - 1;
    reset_tabs();
    palette_ = palette_default_;
    fg_ = fg_default_;
    bg_ = bg_default_;
    cursor_color_ = cursor_default_;
    cursor_color_set_ = cursor_default_set_;
    cursor_style_ = 0;
    current_link_ = 0;
    last_cp_ = 0;
    prev_x_ = -1;
}

// DECSTR touches only the active screen's pen, character sets, saved cursor and origin flag, plus
// the margins and a few modes. The cursor position and screen contents are left as they are.
void Emulator::soft_reset() {
    Screen& s = *active_;
    modes_.insert = false;
    s.cursor.origin = false;
    store_dec_mode(DecMode::kOrigin, false);
    set_dec_mode(DecMode::kCursorVisible, true);
    store_dec_mode(DecMode::kCursorKeys, false);
    store_dec_mode(DecMode::kKeypad, false);
    top_ = 0;
    bottom_ = rows_ - 1;
    left_ = 0;
    right_ = cols_ - 1;
    s.cursor.pen = Style{};
    s.cursor.charsets = {};
    s.cursor.gl = 0;
    s.cursor.single_shift = 0;
    s.cursor.pending_wrap = false;
    s.pen_dirty = true;
    s.saved = SavedCursor{};
    current_link_ = 0;
}

}  // namespace dera::vt

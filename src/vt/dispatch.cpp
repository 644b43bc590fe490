// Dispatch of C0 controls and of ESC, CSI, DCS and APC sequences to the
// operations they name.
#include <algorithm>

#include "vt/emulator.h"

namespace dera::vt {

// Forgets where the last character was printed, the position that printed_ascii records for REP
// and the marks that follow. Every control and sequence handler does this first, so a character
// arriving after a control is never joined onto that earlier cell.
void Emulator::execute(uint8_t c) {
    prev_x_ = -1;
    switch (c) {
        case 0x07:
            if (cb.bell) cb.bell(cb.self, cb.userdata);
            break;
        case 0x08:
            backspace();
            break;
        case 0x09:
            tab_forward(1);
            break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
            // LF, VT and FF all move the cursor down one line, scrolling at the bottom margin;
            // only with newline mode on do they also return to the left.
            index();
            if (modes_.newline) carriage_return();
            break;
        case 0x0D:
            carriage_return();
            break;
        case 0x0E:
            // SO and SI choose which of the four slots in cursor.charsets the printed characters
            // use: slot 1 here, slot 0 below.
            active_->cursor.gl = 1;
            break;
        case 0x0F:
            active_->cursor.gl = 0;
            break;
        default:
            break;
    }
}

void Emulator::esc_dispatch(const Sequence& seq) {
    prev_x_ = -1;
    Cursor& c = active_->cursor;
    uint8_t inter = seq.intermediate();
    if (inter == 0) {
        switch (seq.final) {
            case '7':
                save_cursor();
                break;
            case '8':
                restore_cursor();
                break;
            case 'D':
                index();
                break;
            case 'E':
                next_line();
                break;
            case 'M':
                reverse_index();
                break;
            case 'H':
                // Sets a tab stop at the cursor's column, only when that column lies within the
                // row (c.x < cols_).
                if (c.x < cols_) tabs_[size_t(c.x)] = true;
                break;
            case 'c':
                full_reset();
                break;
            case '=':
                // Keypad application and numeric mode are only recorded, without acting on
                // anything, so later mode reports can answer.
                store_dec_mode(DecMode::kKeypad, true);
                break;
            case '>':
                store_dec_mode(DecMode::kKeypad, false);
                break;
            case 'N':
                // Single shifts affect only the next printed character, through slot 2 or 3; 'n'
                // and 'o' below switch to those slots until changed again.
                c.single_shift = 2;
                break;
            case 'O':
                c.single_shift = 3;
                break;
            case 'n':
                c.gl = 2;
                break;
            case 'o':
                c.gl = 3;
                break;
            default:
                break;
        }
        return;
    }
    // DECALN, the screen alignment pattern, is the only ESC sequence with '#' that does anything;
    // other '#' finals fall through and return at the default case below.
    if (inter == '#' && seq.final == '8') {
        decaln();
        return;
    }
    // Maps the intermediate byte to the charset slot it designates; any other intermediate ends
    // the sequence with no effect.
    int g = -1;
    switch (inter) {
        case '(':
            g = 0;
            break;
        case ')':
        case '-':
            g = 1;
            break;
        case '*':
        case '.':
            g = 2;
            break;
        case '+':
        case '/':
            g = 3;
            break;
        default:
            return;
    }
    Charset cs = Charset::kAscii;
    // Only finals '0' and 'A' pick a special set; every other final designates ASCII, so ESC ) 0
    // puts kDecSpecial in slot 1, while ESC ( B puts ASCII in slot 0.
    if (seq.final == '0')
        cs = Charset::kDecSpecial;
    else if (seq.final == 'A')
        cs = Charset::kUk;
    c.charsets[size_t(g)] = cs;
}

void Emulator::csi_dispatch(const Sequence& seq) {
    prev_x_ = -1;
    // SGR, most of what programs send, first.
    if (seq.final == 'm' && seq.marker == 0 && seq.ninter == 0)
        return select_graphic_rendition(seq);
    csi_dispatch_rest(seq);
}

void Emulator::csi_dispatch_rest(const Sequence& seq) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    const uint8_t inter = seq.intermediate();
    const uint8_t marker = seq.marker;
    // The first parameter, with `def` passed to seq.param as its default: 1 for counts and
    // positions, and p1(0) where 0 selects a mode.
    auto p1 = [&](uint16_t def = 1) { return int(seq.param(0, def)); };

    if (marker == 0 && inter == 0) {
        switch (seq.final) {
            case 'A':
                return cursor_up(p1());
            case 'B':
            case 'e':
                return cursor_down(p1());
            case 'C':
            case 'a':
                return cursor_right(p1());
            case 'D':
                return cursor_left(p1());
            case 'E':
                cursor_down(p1());
                return carriage_return();
            case 'F':
                cursor_up(p1());
                return carriage_return();
            case 'G':
            case '`': {
                int col = p1();
                // With origin mode and left/right margins on, the column counts from the left
                // margin: left_ = 4 and CSI 3 G gives col 7, then cursor_to(6, y), which clamps.
                if (c.origin && lrmm_) col += left_;
                return cursor_to(col - 1, c.y);
            }
            case 'H':
            case 'f':
                return cursor_position(p1(), int(seq.param(1, 1)));
            case 'd': {
                int row = p1();
                // In origin mode the row counts from the top margin: top_ = 2 and CSI 1 d gives
                // row 3, so y becomes 2, with the column kept.
                if (c.origin) row += top_;
                int x = c.x;
                cursor_to(x, row - 1);
                return;
            }
            case 'I':
                return tab_forward(p1());
            case 'Z':
                return tab_backward(p1());
            case 'J':
                return erase_display(p1(0), false);
            case 'K':
                return erase_line(p1(0), false);
            case 'X':
                return erase_chars(p1());
            case '@':
                return insert_chars(p1());
            case 'P':
                return delete_chars(p1());
            case 'L':
                return insert_lines(p1());
            case 'M':
                return delete_lines(p1());
            case 'S':
                return scroll_up(p1());
            case 'T':
                // SD acts only with zero or one parameter; forms with more parameters are ignored.
                if (seq.nparams <= 1) scroll_down(p1());
                return;
            case 'b':
                return repeat_last(p1());
            case 'g': {
                int m = p1(0);
                // TBC: mode 0 clears the stop at the cursor's column, mode 3 clears every stop,
                // and any other mode does nothing.
                if (m == 0 && c.x < cols_) tabs_[size_t(c.x)] = false;
                if (m == 3) std::fill(tabs_.begin(), tabs_.end(), false);
                return;
            }
            case 'h':
            case 'l':
                // Each parameter is a separate ANSI mode, all set when the final is 'h' and all
                // reset when it is 'l'.
                for (int i = 0; i < seq.nparams; i++)
                    set_ansi_mode(seq.params[i], seq.final == 'h');
                return;
            case 'n':
                return device_status(seq);
            case 'c':
                return device_attributes(seq);
            case 'r':
                // Missing margins reach set_top_bottom as 0, which decides what a 0 means.
                return set_top_bottom(seq.param(0, 0), seq.param(1, 0));
            case 's':
                // While left/right margin mode is on, CSI s sets the left and right margins;
                // otherwise it saves the cursor, but only when it has no parameters.
                if (lrmm_) return set_left_right(seq.param(0, 0), seq.param(1, 0));
                if (seq.nparams == 0) save_cursor();  // SCOSC takes no parameters
                return;
            case 'u':
                return restore_cursor();
            case 't':
                return window_ops(seq);
            default:
                return;
        }
    }
    if (marker == '?' && inter == 0) {
        switch (seq.final) {
            case 'h':
            case 'l':
                for (int i = 0; i < seq.nparams; i++) set_dec_mode(seq.params[i], seq.final == 'h');
                return;
            case 'J':
                // The `true` makes the erase selective, which is where the protection flag set by
                // DECSCA below matters.
                return erase_display(p1(0), true);
            case 'K':
                return erase_line(p1(0), true);
            case 'n':
                return device_status(seq);
            case 'W':
                if (seq.param(0, 0) == 5) reset_tabs();  // DECST8C
                return;
            case 'u':
            case 's':  // XTSAVE: not kept
            case 'r':  // XTRESTORE
                // CSI ? u is a kitty keyboard request; XTSAVE and XTRESTORE end here without
                // effect.
                if (seq.final == 'u') kitty_keyboard(seq);
                return;
            default:
                return;
        }
    }
    if ((marker == '>' || marker == '<' || marker == '=') && inter == 0) {
        if (seq.final == 'u') return kitty_keyboard(seq);
        if (seq.final == 'c') return device_attributes(seq);
        if (marker == '>' && seq.final == 'q') return version_report();
        return;
    }
    // The marker is not checked here: mode_status receives the whole sequence, so CSI ? $ p and
    // CSI $ p both arrive there.
    if (inter == '$' && seq.final == 'p') return mode_status(seq);
    if (marker == 0 && inter == ' ' && seq.final == 'q') {
        // The cursor style is capped at 6, so CSI 9 SP q stores 6.
        cursor_style_ = uint8_t(std::min<int>(p1(0), 6));
        return;
    }
    if (marker == 0 && inter == '!' && seq.final == 'p') return soft_reset();
    if (marker == 0 && inter == '"' && seq.final == 'q') {
        // DECSCA: character protection attribute
        int m = p1(0);
        // Only mode 1 sets the protected flag; 0, 2 and any other value clear it.
        if (m == 1)
            c.pen.flags |= kProtected;
        else
            c.pen.flags &= uint16_t(~kProtected);
        // Marks the cached pen id as stale, so Screen::blank and the next print recompute it from
        // the changed pen.
        sc.pen_dirty = true;
        return;
    }
}

void Emulator::dcs_dispatch(const Sequence& seq, std::string_view data) {
    // Only a DCS with '$' and final 'q' and no marker, a status string request, is answered; every
    // other DCS is dropped.
    if (seq.marker == 0 && seq.intermediate() == '$' && seq.final == 'q')
        request_status_string(data);
}

void Emulator::apc_dispatch(std::string_view) {
    // Kitty graphics: images are not kept (the storage limit is 0), so the
    // commands are consumed without effect.
}

}  // namespace dera::vt

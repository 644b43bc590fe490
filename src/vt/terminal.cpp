// Emulator state: dispatch of controls and sequences, modes, queries and the
// callbacks that carry the program's requests out of the engine.
#include "vt/emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dera::vt {

namespace {

// DEC private modes this terminal knows (reported by DECRQM as set/reset).
constexpr uint16_t kKnownDecModes[] = {
    1,    3,    5,    6,    7,    9,    12,   25,   45,   47,   66,   67,
    69,   1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1015, 1016, 1035,
    1036, 1039, 1047, 1048, 1049, 2004, 2026, 2027, 2031, 2048,
};

// Linear search over kKnownDecModes; mode_report uses it to tell DECRQM whether a DEC mode is
// recognised at all. A mode missing from the table reports 0 even when dec_modes_ holds a value
// for it.
bool known_dec_mode(uint16_t m) {
    return std::find(std::begin(kKnownDecModes), std::end(kKnownDecModes), m) !=
           std::end(kKnownDecModes);
}

// Splits off the text before the first ';' and advances s past that separator. With no ';' the
// whole view is returned and s becomes empty. For example, "4;1;rgb:ff/00/00" returns "4" and
// leaves "1;rgb:ff/00/00".
std::string_view next_field(std::string_view& s) {
    size_t i = s.find(';');
    std::string_view f = s.substr(0, i);
    s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
    return f;
}

bool parse_uint(std::string_view s, unsigned long max, unsigned long* out) {
    // Accepts 1 to 10 decimal digits, so an empty field, a sign or a space fails. The length cap
    // keeps the accumulation bounded before the max check.
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + unsigned(ch - '0');
    }
    // The limit is checked only after all digits are read, so out is written only on success and
    // keeps its old value otherwise.
    if (v > max) return false;
    *out = v;
    return true;
}

// Returns -1 for any non-hex character; both colour parsers treat a negative result as a parse
// failure.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 1 to 4 hex digits as a colour channel scaled to 8 bits.
bool parse_channel(std::string_view s, uint8_t* out) {
    // Scales by the full range of the digit count, rounding to nearest. "f" gives 15*255/15 = 255,
    // "80" gives (128*255+127)/255 = 128, and "ffff" also gives 255.
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char ch : s) {
        int h = hexval(ch);
        if (h < 0) return false;
        v = v * 16 + unsigned(h);
    }
    unsigned max = (1u << (4 * s.size())) - 1;
    *out = uint8_t((v * 255 + max / 2) / max);
    return true;
}

// X11 colour specs: rgb:R/G/B and #RGB forms.
bool parse_color_spec(std::string_view s, GhosttyColorRgb* out) {
    // The rgb: form needs exactly two '/' separators splitting three channels, each 1 to 4 hex
    // digits. Channels may have different lengths, and each is scaled on its own by parse_channel.
    if (s.substr(0, 4) == "rgb:") {
        s.remove_prefix(4);
        size_t a = s.find('/');
        if (a == std::string_view::npos) return false;
        size_t b = s.find('/', a + 1);
        if (b == std::string_view::npos) return false;
        return parse_channel(s.substr(0, a), &out->r) &&
               parse_channel(s.substr(a + 1, b - a - 1), &out->g) &&
               parse_channel(s.substr(b + 1), &out->b);
    }
    if (!s.empty() && s[0] == '#') {
        s.remove_prefix(1);
        // # must be followed by 3, 6, 9 or 12 hex digits, split into three equal groups of n
        // digits.
        if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return false;
        size_t n = s.size() / 3;
        // #RGB means the high bits; scale like xterm does
        uint8_t ch[3];
        for (int i = 0; i < 3; i++) {
            unsigned v = 0;
            for (size_t k = 0; k < n; k++) {
                int h = hexval(s[size_t(i) * n + k]);
                if (h < 0) return false;
                v = v * 16 + unsigned(h);
            }
            // One digit is shifted into the high nibble ("#f00" gives red 0xf0), two digits are
            // used as they are, and three or four keep the top 8 bits ("#fff000000" gives red
            // 0xff).
            ch[i] = uint8_t(n == 1 ? v << 4 : v >> (4 * (n - 2)));
        }
        *out = GhosttyColorRgb{ch[0], ch[1], ch[2]};
        return true;
    }
    return false;
}

// Repeats each 8-bit channel to fill 16-bit hex fields, so a channel of 0x12 is written as "1212".
// This is the form the OSC 4/10/11/12 query replies use.
std::string color_reply_spec(GhosttyColorRgb c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
    return buf;
}

// Decodes standard base64 into out, clearing it first. Decoding stops at the first '='. Any other
// character outside the alphabet, including whitespace or a newline, fails the whole decode.
// Leftover bits short of a byte are dropped. For example, "TWE=" yields "Ma".
bool base64_decode(std::string_view in, std::string& out) {
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=')
            break;
        else
            return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        // A byte is emitted whenever at least 8 bits are pending. The mask takes the 8 bits just
        // above the remaining count, so bits shifted out of the top of acc do not matter.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// No-op reply handler, so each clipboard_write request carries a non-null reply function.
void ignore_clipboard_reply(void*, const GhosttyClipboardWriteReply*) {}

}  // namespace

// ---- construction ------------------------------------------------------------------

void Emulator::default_palette(GhosttyColorRgb out[256]) {
    // Builds a 256-entry palette: 16 fixed base colours, then a 6x6x6 cube and a 24-step grey
    // ramp.
    static constexpr uint8_t kBase[16][3] = {
        {0x1d, 0x1f, 0x21}, {0xcc, 0x66, 0x66}, {0xb5, 0xbd, 0x68}, {0xf0, 0xc6, 0x74},
        {0x81, 0xa2, 0xbe}, {0xb2, 0x94, 0xbb}, {0x8a, 0xbe, 0xb7}, {0xc5, 0xc8, 0xc6},
        {0x66, 0x66, 0x66}, {0xd5, 0x4e, 0x53}, {0xb9, 0xca, 0x4a}, {0xe7, 0xc5, 0x47},
        {0x7a, 0xa6, 0xda}, {0xc3, 0x97, 0xd8}, {0x70, 0xc0, 0xb1}, {0xea, 0xea, 0xea},
    };
    for (int i = 0; i < 16; i++) out[i] = GhosttyColorRgb{kBase[i][0], kBase[i][1], kBase[i][2]};
    static constexpr uint8_t kCube[6] = {0, 95, 135, 175, 215, 255};
    // Cube index i splits into red i/36, green (i/6)%6 and blue i%6. Index 16+215 therefore maps
    // to {255,255,255}, and index 16+36 to {95,0,0}.
    for (int i = 0; i < 216; i++)
        out[16 + i] = GhosttyColorRgb{kCube[i / 36], kCube[(i / 6) % 6], kCube[i % 6]};
    for (int i = 0; i < 24; i++) {
        // The grey ramp runs from 8 to 238 in steps of 10.
        auto v = uint8_t(8 + 10 * i);
        out[232 + i] = GhosttyColorRgb{v, v, v};
    }
}

// The parser is given a reference to this emulator and calls back into the dispatch methods below.
// It does not use the other members during construction.
Emulator::Emulator(uint16_t cols, uint16_t rows)
    : parser_(*this),
      cols_(cols),
      rows_(rows),
      primary_(cols, rows, false),
      alternate_(cols, rows, true),
      active_(&primary_) {
    // Scrolling margins start as the whole grid: rows 0..rows-1 and columns 0..cols-1, all
    // 0-based.
    top_ = 0;
    bottom_ = rows - 1;
    left_ = 0;
    right_ = cols - 1;
    reset_tabs();
    default_palette(palette_default_.data());
    palette_ = palette_default_;
    fg_default_ = fg_ = GhosttyColorRgb{0xff, 0xff, 0xff};
    bg_default_ = bg_ = GhosttyColorRgb{0, 0, 0};
    // Modes 7 and 25 start set. set_dec_mode ties mode 7 to autowrap_. dec_modes_ is copied from
    // the defaults so full_reset can restore the same starting state.
    dec_defaults_[7] = true;
    dec_defaults_[25] = true;
    dec_modes_ = dec_defaults_;
}

void Emulator::write(const uint8_t* data, size_t len) {
    // Empty writes return before the change counter moves, so only real input marks the state as
    // changed.
    if (len == 0) return;
    change_counter_++;
    parser_.feed(data, len);
}

void Emulator::reset_tabs() {
    // Tab stops are rebuilt at every 8th column, starting at column 8 and not column 0. An
    // 80-column grid gets stops at 8, 16, ..., 72.
    tabs_.assign(cols_, false);
    for (size_t x = 8; x < cols_; x += 8) tabs_[x] = true;
}

void Emulator::reply(std::string_view bytes) {
    // Replies to the program are dropped when no write_pty callback is set, and empty replies
    // never reach it.
    if (cb.write_pty && !bytes.empty())
        cb.write_pty(cb.self, cb.userdata, reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size());
}

// ---- options -------------------------------------------------------------------------

void Emulator::set_scrollback_max(uint64_t bytes) {
    // Only the primary screen has a scrollback limit here; the alternate screen's history is not
    // touched.
    primary_.history.set_max_bytes(bytes);
    change_counter_++;
}

void Emulator::set_mode_default(uint16_t mode, bool value) {
    // Changes both the default and the live mode. The default is what full_reset later restores.
    dec_defaults_[mode] = value;
    set_dec_mode(mode, value);
}

// which 0 is the foreground, 1 the background, and any other value the cursor colour. A null rgb
// restores the built-in white/black. For the cursor, null also marks the colour as unset, so
// queries then fall back to the foreground.
void Emulator::set_color(int which, const GhosttyColorRgb* rgb) {
    switch (which) {
        case 0:
            fg_default_ = fg_ = rgb ? *rgb : GhosttyColorRgb{0xff, 0xff, 0xff};
            break;
        case 1:
            bg_default_ = bg_ = rgb ? *rgb : GhosttyColorRgb{0, 0, 0};
            break;
        default:
            cursor_default_set_ = cursor_color_set_ = rgb != nullptr;
            cursor_default_ = cursor_color_ = rgb ? *rgb : GhosttyColorRgb{};
            break;
    }
}

// Copies exactly 256 entries from palette, so the caller must supply that many. Null restores the
// built-in table. The live palette is replaced too, dropping any OSC 4 changes.
void Emulator::set_palette(const GhosttyColorRgb* palette) {
    if (palette)
        std::copy(palette, palette + 256, palette_default_.begin());
    else
        default_palette(palette_default_.data());
    palette_ = palette_default_;
}

// ---- modes ------------------------------------------------------------------------------

bool Emulator::dec_mode(uint16_t mode) const {
    // A mode never set through dec_modes_ reads as reset.
    auto it = dec_modes_.find(mode);
    return it != dec_modes_.end() && it->second;
}

void Emulator::set_dec_mode(uint16_t mode, bool on) {
    // Side effects run first. The generic store at the end then records the new value, except for
    // 1048, which is an action and not a state.
    switch (mode) {
        case 6:
            // Entering or leaving origin mode homes the cursor through cursor_position, which is
            // given 1-based coordinates.
            active_->cursor.origin = on;
            cursor_position(1, 1);
            break;
        case 7:
            autowrap_ = on;
            break;
        case 69:
            lrmm_ = on;
            // Turning off left/right margin mode also drops any left/right margins set with
            // DECSLRM, returning them to the full width.
            if (!on) {
                left_ = 0;
                right_ = cols_ - 1;
            }
            break;
        case 2027:
            grapheme_ = on;
            break;
        case 47:
            switch_screen(on, false, false);
            break;
        case 1047:
            switch_screen(on, true, false);
            break;
        case 1049:
            switch_screen(on, true, true);
            break;
        case 1048:
            if (on)
                save_cursor();
            else
                restore_cursor();
            break;
        case 3:
            // DECCOLM: the column count is the client's; clear and home like xterm
            if (dec_mode(40)) {
                erase_display(2, false);
                set_top_bottom(0, 0);
                cursor_position(1, 1);
            }
            break;
        case 1000:
        case 1001:
        case 1002:
        case 1003:
            // one mouse tracking mode at a time
            for (uint16_t m : {1000, 1001, 1002, 1003}) dec_modes_[m] = false;
            break;
        case 1005:
        case 1006:
        case 1015:
        case 1016:
            // The mouse report encodings are exclusive in the same way as the tracking modes.
            for (uint16_t m : {1005, 1006, 1015, 1016}) dec_modes_[m] = false;
            break;
        default:
            break;
    }
    if (mode != 1048) dec_modes_[mode] = on;
}

void Emulator::set_ansi_mode(uint16_t mode, bool on) {
    // Only insert mode (4) and newline mode (20) are kept; other ANSI mode numbers are ignored.
    if (mode == 4) modes_.insert = on;
    if (mode == 20) modes_.newline = on;
}

// Returns the DECRPM status: 0 for an unrecognised mode, 1 for set, 2 for reset. ANSI modes
// recognise only 4 and 20.
int Emulator::mode_report(uint16_t mode, bool dec) const {
    if (!dec) {
        if (mode == 4) return modes_.insert ? 1 : 2;
        if (mode == 20) return modes_.newline ? 1 : 2;
        return 0;
    }
    if (!known_dec_mode(mode)) return 0;
    return dec_mode(mode) ? 1 : 2;
}

void Emulator::switch_screen(bool alternate, bool clear_alt, bool save) {
    // Re-entering with 1049 while already on the alternate screen saves the alternate cursor and
    // blanks the alternate grid without switching.
    if (alternate && on_alternate() && save) {
        // 1049 while already on the alternate screen: save and clear anyway
        save_cursor();
        for (int y = 0; y < rows_; y++) alternate_.grid.clear_row(y, alternate_.blank());
        return;
    }
    if (alternate == on_alternate()) return;
    if (alternate) {
        // The cursor is saved on the primary screen before active_ moves. The primary cursor
        // position and pen are then carried over to the alternate screen.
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
        // Leaving with clear_alt wipes the alternate grid with default cells instead of the
        // blank() cell used on entry.
        if (clear_alt)
            for (int y = 0; y < rows_; y++) alternate_.grid.clear_row(y, Cell{});
        // active_ must point at the primary screen before restore_cursor runs, because
        // restore_cursor works on the active screen's saved slot.
        active_ = &primary_;
        primary_.cursor = c;
        primary_.pen_dirty = true;
        if (save) restore_cursor();
    }
    // Resetting prev_x_ to -1 is done by every control, escape and CSI handler as well.
    prev_x_ = -1;
}

// Each screen has its own saved slot. The pen, charsets and origin flag travel inside Cursor, and
// autowrap is stored alongside it.
void Emulator::save_cursor() {
    Screen& s = *active_;
    s.saved.cursor = s.cursor;
    s.saved.autowrap = autowrap_;
    s.saved.valid = true;
}

void Emulator::restore_cursor() {
    Screen& s = *active_;
    if (s.saved.valid) {
        s.cursor = s.saved.cursor;
        // The saved position is clamped to the grid, so a cursor saved on a larger grid still
        // lands on a valid cell.
        s.cursor.x = std::min(s.cursor.x, cols_ - 1);
        s.cursor.y = std::min(s.cursor.y, rows_ - 1);
    } else {
        // Restoring with nothing saved gives a default cursor with all charsets cleared.
        Cursor fresh;
        fresh.charsets = {};
        s.cursor = fresh;
    }
    s.pen_dirty = true;
}

void Emulator::set_top_bottom(int top, int bottom) {
    // 1-based, 0 = default
    int t = top ? top - 1 : 0;
    int b = bottom ? bottom - 1 : rows_ - 1;
    b = std::min(b, rows_ - 1);
    if (t >= b) return;
    top_ = t;
    bottom_ = b;
    // Homing happens only when the margins were accepted.
    cursor_position(1, 1);
}

void Emulator::set_left_right(int left, int right) {
    // Same 1-based rules as set_top_bottom, applied to the left and right columns.
    int l = left ? left - 1 : 0;
    int r = right ? right - 1 : cols_ - 1;
    r = std::min(r, cols_ - 1);
    if (l >= r) return;
    left_ = l;
    right_ = r;
    cursor_position(1, 1);
}

void Emulator::full_reset() {
    // Scrollback history is cleared only for the primary screen, but both grids, cursors, saved
    // slots and per-screen style tables are wiped.
    primary_.history.clear();
    for (Screen* s : {&primary_, &alternate_}) {
        for (int y = 0; y < rows_; y++) s->grid.clear_row(y, Cell{});
        s->cursor = Cursor{};
        s->saved = SavedCursor{};
        // The keyboard flags stack is left with one zero entry; kitty_keyboard relies on the stack
        // never being empty.
        s->kitty_flags.assign(1, 0);
        s->styles.clear();
        s->pen_dirty = true;
    }
    active_ = &primary_;
    modes_ = Modes{};
    // Modes return to their defaults, including any set through set_mode_default. The cached flags
    // are then re-read from the restored map so they agree with it.
    dec_modes_ = dec_defaults_;
    autowrap_ = dec_mode(7);
    lrmm_ = dec_mode(69);
    grapheme_ = dec_mode(2027);
    top_ = 0;
    bottom_ = rows_ - 1;
    left_ = 0;
    right_ = cols_ - 1;
    reset_tabs();
    // Colours go back to the configured defaults, not the built-in ones.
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

// Soft reset leaves screen contents, tab stops, colours and the active screen alone. It resets
// insert and origin mode, margins, pen, charsets and the saved cursor.
void Emulator::soft_reset() {
    Screen& s = *active_;
    modes_.insert = false;
    s.cursor.origin = false;
    dec_modes_[6] = false;
    // Mode 25 goes through set_dec_mode so the map is updated. Modes 6, 1 and 66 are cleared
    // directly, and the origin flag on the cursor is cleared above by hand.
    set_dec_mode(25, true);
    dec_modes_[1] = false;
    dec_modes_[66] = false;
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

// ---- controls and escape sequences -------------------------------------------------------

void Emulator::execute(uint8_t c) {
    // Any control character resets prev_x_. Control characters other than the ones below are
    // ignored.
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
        // LF, VT and FF all behave as index. In newline mode (ANSI 20) a carriage return follows.
        case 0x0B:
        case 0x0C:
            index();
            if (modes_.newline) carriage_return();
            break;
        case 0x0D:
            carriage_return();
            break;
        case 0x0E:
            // SO and SI pick G1 or G0 as the GL set; ESC n and ESC o below pick G2 and G3.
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
    // Escapes without an intermediate byte are handled entirely in this switch.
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
                // ESC H sets a tab stop at the cursor column. The bounds check skips a column
                // outside the stop vector.
                if (c.x < cols_) tabs_[size_t(c.x)] = true;
                break;
            case 'c':
                full_reset();
                break;
            case '=':
                // ESC = and ESC > set and clear mode 66 directly in the map, without set_dec_mode
                // side effects.
                dec_modes_[66] = true;
                break;
            case '>':
                dec_modes_[66] = false;
                break;
            case 'N':
                // Single shifts choose G2 or G3 for the next character only; the printing code is
                // expected to clear single_shift.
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
    if (inter == '#' && seq.final == '8') {
        decaln();
        return;
    }
    int g = -1;
    // The intermediate byte picks the G set being designated. Any intermediate not listed ends the
    // sequence with no effect.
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
    // Only final '0' and 'A' have their own charsets; every other final designates ASCII.
    Charset cs = Charset::kAscii;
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
    // p1 reads the first parameter. It defaults to 1 for movement and counts, and callers pass 0
    // for the erase, tab-clear and style selectors.
    auto p1 = [&](uint16_t def = 1) { return int(seq.param(0, def)); };

    if (marker == 0 && inter == 0) {
        switch (seq.final) {
            case 'A':
                return cursor_up(p1(), true);
            case 'B':
            case 'e':
                return cursor_down(p1(), true);
            case 'C':
            case 'a':
                return cursor_right(p1());
            case 'D':
                return cursor_left(p1());
            case 'E':
                cursor_down(p1(), true);
                return carriage_return();
            case 'F':
                cursor_up(p1(), true);
                return carriage_return();
            case 'G':
            case '`': {
                int col = p1();
                // The column is relative to the left margin only with both origin mode and
                // left/right margin mode on. cursor_to takes 0-based coordinates, hence col - 1.
                if (c.origin && lrmm_) col += left_;
                return cursor_to(col - 1, c.y);
            }
            case 'H':
            case 'f':
                return cursor_position(p1(), int(seq.param(1, 1)));
            case 'd': {
                int row = p1();
                // In origin mode the row counts from the top margin. With top_=4 in origin mode,
                // "CSI 3 d" puts the cursor on row 6, 0-based.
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
                // Only the one-parameter form scrolls down. With more parameters nothing happens.
                if (seq.nparams <= 1) scroll_down(p1());
                return;
            case 'b':
                return repeat_last(p1());
            case 'g': {
                int m = p1(0);
                // Mode 0 clears the stop at the cursor column and 3 clears all stops; other values
                // do nothing.
                if (m == 0 && c.x < cols_) tabs_[size_t(c.x)] = false;
                if (m == 3) std::fill(tabs_.begin(), tabs_.end(), false);
                return;
            }
            case 'h':
            case 'l':
                for (int i = 0; i < seq.nparams; i++)
                    set_ansi_mode(seq.params[i], seq.final == 'h');
                return;
            case 'n':
                return device_status(seq);
            case 'c':
                return device_attributes(seq);
            case 'r':
                return set_top_bottom(seq.param(0, 0), seq.param(1, 0));
            case 's':
                // CSI s is overloaded: with left/right margin mode on it sets margins, otherwise
                // it saves the cursor.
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
                // CSI ? u is the keyboard flags query; ? s and ? r are accepted and dropped.
                if (seq.final == 'u') kitty_keyboard(seq);
                return;
            default:
                return;
        }
    }
    if ((marker == '>' || marker == '<' || marker == '=') && inter == 0) {
        // The >, < and = markers with u are the push, pop and set forms of the keyboard flags
        // protocol. With c they request secondary and tertiary attributes.
        if (seq.final == 'u') return kitty_keyboard(seq);
        if (seq.final == 'c') return device_attributes(seq);
        if (marker == '>' && seq.final == 'q') {
            // CSI > q answers with a fixed name string in a DCS reply.
            reply("\x1bP>|dera 0.1.0\x1b\\");
            return;
        }
        return;
    }
    if (inter == '$' && seq.final == 'p') {
        // DECRQM: the reply repeats the marker and the mode number with its status. With mode 2004
        // set, "CSI ? 2004 $ p" is answered with "CSI ? 2004;1$y".
        uint16_t mode = seq.param(0, 0, false);
        bool dec = marker == '?';
        char buf[48];
        std::snprintf(buf, sizeof buf, "\x1b[%s%u;%d$y", dec ? "?" : "", unsigned(mode),
                      mode_report(mode, dec));
        reply(buf);
        return;
    }
    if (marker == 0 && inter == ' ' && seq.final == 'q') {
        // The cursor style is clamped to 6 and stored for DECRQSS " q" to report.
        cursor_style_ = uint8_t(std::min<int>(p1(0), 6));
        return;
    }
    if (marker == 0 && inter == '!' && seq.final == 'p') return soft_reset();
    if (marker == 0 && inter == '"' && seq.final == 'q') {
        // DECSCA: character protection attribute
        int m = p1(0);
        // Only DECSCA 1 sets protection. 0, 2 and larger values all clear it. Marking the pen
        // dirty has the change picked up for later cells.
        if (m == 1)
            c.pen.flags |= kProtected;
        else
            c.pen.flags &= uint16_t(~kProtected);
        sc.pen_dirty = true;
        return;
    }
}

// ---- SGR ------------------------------------------------------------------------------------

void Emulator::select_graphic_rendition(const Sequence& seq) {
    // Walks the parameters once, grouping each with the colon subparameters after it. Semicolon
    // colour forms consume their following parameters directly.
    Screen& sc = *active_;
    Style& pen = sc.cursor.pen;
    sc.pen_dirty = true;
    if (seq.nparams == 0) {
        // A bare SGR, like SGR 0 below, keeps the protection bit and the current hyperlink. Only
        // the visual attributes are reset.
        uint16_t keep = pen.flags & kProtected;
        pen = Style{};
        pen.flags = keep;
        pen.link = current_link_;
        return;
    }
    int n = seq.nparams;
    for (int i = 0; i < n; i++) {
        uint16_t p = seq.params[i];
        // the subparameters that belong to this parameter
        int nsub = 0;
        while (i + 1 + nsub < n && seq.is_sub(i + 1 + nsub)) nsub++;
        switch (p) {
            case 0: {
                uint16_t keep = pen.flags & kProtected;
                pen = Style{};
                pen.flags = keep;
                pen.link = current_link_;
                break;
            }
            case 1:
                pen.flags |= kBold;
                break;
            case 2:
                pen.flags |= kFaint;
                break;
            case 3:
                pen.flags |= kItalic;
                break;
            case 4:
                if (nsub > 0) {
                    uint16_t u = seq.params[i + 1];
                    // Underline styles 0 to 5 are taken from the subparameter as they are; larger
                    // values fall back to a single underline.
                    pen.underline = u <= 5 ? Underline(u) : Underline::kSingle;
                } else {
                    pen.underline = Underline::kSingle;
                }
                break;
            case 5:
            case 6:
                pen.flags |= kBlink;
                break;
            case 7:
                pen.flags |= kInverse;
                break;
            case 8:
                pen.flags |= kInvisible;
                break;
            case 9:
                pen.flags |= kStrikethrough;
                break;
            case 21:
                pen.underline = Underline::kDouble;
                break;
            case 22:
                pen.flags &= uint16_t(~(kBold | kFaint));
                break;
            case 23:
                pen.flags &= uint16_t(~kItalic);
                break;
            case 24:
                pen.underline = Underline::kNone;
                break;
            case 25:
                pen.flags &= uint16_t(~kBlink);
                break;
            case 27:
                pen.flags &= uint16_t(~kInverse);
                break;
            case 28:
                pen.flags &= uint16_t(~kInvisible);
                break;
            case 29:
                pen.flags &= uint16_t(~kStrikethrough);
                break;
            case 39:
                pen.fg = Color{};
                break;
            case 49:
                pen.bg = Color{};
                break;
            case 53:
                pen.flags |= kOverline;
                break;
            case 55:
                pen.flags &= uint16_t(~kOverline);
                break;
            case 59:
                pen.ul = Color{};
                break;
            case 38:
            case 48:
            case 58: {
                Color col{};
                bool ok = false;
                if (nsub > 0) {
                    // colon form: 38:5:n, 38:2:r:g:b or 38:2:cs:r:g:b
                    uint16_t kind = seq.params[i + 1];
                    // Colon form 38:5:n needs the index; 38:2 needs at least three channels. With
                    // nsub of 4, as in 38:2:r:g:b, the channels start at i+2. With 5 or more, as
                    // in 38:2:cs:r:g:b, the colour space is skipped and they start at i+3.
                    if (kind == 5 && nsub >= 2) {
                        col = Color::palette(uint8_t(seq.params[i + 2]));
                        // The index is cast before it is checked. An index over 255 leaves ok
                        // false, so the colour is not applied.
                        ok = seq.params[i + 2] <= 255;
                    } else if (kind == 2 && nsub >= 4) {
                        int base = nsub >= 5 ? i + 3 : i + 2;
                        col = Color::rgb(uint8_t(seq.params[base]), uint8_t(seq.params[base + 1]),
                                         uint8_t(seq.params[base + 2]));
                        ok = true;
                    }
                    // The subparameters are skipped here, so the continue below must bypass the
                    // shared i += nsub to avoid skipping them twice.
                    i += nsub;
                } else if (i + 1 < n) {
                    uint16_t kind = seq.params[i + 1];
                    // Semicolon form: 38;5;n consumes two more parameters and 38;2;r;g;b consumes
                    // four. The colour space field is not supported in this form.
                    if (kind == 5 && i + 2 < n) {
                        col = Color::palette(uint8_t(seq.params[i + 2]));
                        ok = seq.params[i + 2] <= 255;
                        i += 2;
                    } else if (kind == 2 && i + 4 < n) {
                        col = Color::rgb(uint8_t(seq.params[i + 2]), uint8_t(seq.params[i + 3]),
                                         uint8_t(seq.params[i + 4]));
                        ok = true;
                        i += 4;
                    } else {
                        i = n;  // malformed: the rest cannot be trusted
                    }
                }
                if (ok) {
                    if (p == 38)
                        pen.fg = col;
                    else if (p == 48)
                        pen.bg = col;
                    else
                        pen.ul = col;
                }
                continue;
            }
            default:
                // Parameters 30-37 and 40-47 map to palette 0-7, and 90-97 and 100-107 map to
                // 8-15. Other numbers are ignored.
                if (p >= 30 && p <= 37)
                    pen.fg = Color::palette(uint8_t(p - 30));
                else if (p >= 40 && p <= 47)
                    pen.bg = Color::palette(uint8_t(p - 40));
                else if (p >= 90 && p <= 97)
                    pen.fg = Color::palette(uint8_t(p - 90 + 8));
                else if (p >= 100 && p <= 107)
                    pen.bg = Color::palette(uint8_t(p - 100 + 8));
                break;
        }
        i += nsub;
    }
}

// ---- queries -------------------------------------------------------------------------------

void Emulator::device_status(const Sequence& seq) {
    // Answers DSR 5 (status) and 6 (cursor position) without a marker. With a marker it answers 6
    // and 996.
    Cursor& c = active_->cursor;
    char buf[64];
    uint16_t what = seq.param(0, 0, false);
    if (seq.marker == 0) {
        if (what == 5) {
            reply("\x1b[0n");
        } else if (what == 6) {
            // Reported positions are 1-based and relative to the margins in origin mode. With
            // top_=4 and the cursor on row 6 (0-based), origin mode reports row 3.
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
    if (what == 6) {
        int row = c.y + 1, col = c.x + 1;
        if (c.origin) {
            row -= top_;
            if (lrmm_) col -= left_;
        }
        // The DEC form adds a page number, always 1.
        std::snprintf(buf, sizeof buf, "\x1b[?%d;%d;1R", row, col);
        reply(buf);
    } else if (what == 996) {
        GhosttyColorScheme scheme = GHOSTTY_COLOR_SCHEME_DARK;
        // The scheme is reported only when the callback exists and returns true. The reply is 2
        // for light and 1 otherwise.
        if (cb.color_scheme && cb.color_scheme(cb.self, cb.userdata, &scheme)) {
            reply(scheme == GHOSTTY_COLOR_SCHEME_LIGHT ? "\x1b[?997;2n" : "\x1b[?997;1n");
        }
    }
}

void Emulator::device_attributes(const Sequence& seq) {
    // Only parameter 0, or no parameter, is answered.
    if (seq.param(0, 0) != 0) return;
    // The defaults give "CSI ? 62;22c" and "CSI > 1;10;0c". The callback may change any field, or
    // suppress the reply by returning false.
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
        // The feature count is capped at the fixed array size, whatever the callback wrote.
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
        // The tertiary reply prints the unit id as 8 uppercase hex digits inside a DCS string.
        std::snprintf(buf, sizeof buf, "\x1bP!|%08X\x1b\\", unsigned(da.tertiary.unit_id));
        out = buf;
    } else {
        return;
    }
    reply(out);
}

void Emulator::window_ops(const Sequence& seq) {
    uint16_t op = seq.param(0, 0, false);
    char buf[64];
    // Size reports need the size callback; without it, or when it returns false, nothing is sent.
    // Op 14 reports the pixel size as rows*cell_height by columns*cell_width, op 16 the cell size
    // and op 18 the grid size.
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
        // The title stack holds at most 16 entries, and further pushes are dropped. Popping goes
        // through set_title, so title_changed fires.
        if (title_stack_.size() < 16) title_stack_.push_back(title_);
    } else if (op == 23) {
        if (!title_stack_.empty()) {
            set_title(title_stack_.back());
            title_stack_.pop_back();
        }
    }
}

void Emulator::kitty_keyboard(const Sequence& seq) {
    // Each screen keeps its own keyboard flags stack. Its top entry is the active set, and '?'
    // reads back() assuming at least one entry.
    auto& stack = active_->kitty_flags;
    switch (seq.marker) {
        case '?': {
            char buf[32];
            std::snprintf(buf, sizeof buf, "\x1b[?%uu", unsigned(stack.back()));
            reply(buf);
            break;
        }
        case '>':
            // Pushing onto a full stack of 16 drops the oldest entry. Flags are masked to the low
            // 5 bits.
            if (stack.size() >= 16) stack.erase(stack.begin());
            stack.push_back(uint8_t(seq.param(0, 0) & 0x1F));
            break;
        case '<': {
            size_t n = seq.param(0, 1);
            while (n-- > 0 && stack.size() > 1) stack.pop_back();
            if (n != size_t(-1) && stack.size() == 1) stack[0] = 0;
            break;
        }
        case '=': {
            auto flags = uint8_t(seq.param(0, 0, false) & 0x1F);
            // Mode 1 replaces the top flags, 2 ORs them in and 3 clears them. Any other mode does
            // nothing.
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

// Answers DECRQSS. A known request gets "DCS 1 $ r" plus the setting and ST; anything else gets
// "DCS 0 $ r" with an empty body.
void Emulator::request_status_string(std::string_view what) {
    char buf[96];
    std::string body;
    const Cursor& c = active_->cursor;
    if (what == "m") {
        const Style& s = c.pen;
        // The SGR report always starts with 0, so applying it resets the pen before adding the
        // current attributes.
        body = "0";
        auto add = [&](const char* t) { body += ';', body += t; };
        if (s.flags & kBold) add("1");
        if (s.flags & kFaint) add("2");
        if (s.flags & kItalic) add("3");
        if (s.underline == Underline::kSingle) add("4");
        // Underline styles beyond single are reported with the colon form, for example 4:3.
        if (s.underline > Underline::kSingle) {
            std::snprintf(buf, sizeof buf, "4:%d", int(s.underline));
            add(buf);
        }
        if (s.flags & kBlink) add("5");
        if (s.flags & kInverse) add("7");
        if (s.flags & kInvisible) add("8");
        if (s.flags & kStrikethrough) add("9");
        if (s.flags & kOverline) add("53");
        // Palette colours keep their index in r. Index 3 is reported as base+3, index 12 as
        // bright+4, and others as ext:5:n. RGB uses ext:2::r:g:b with an empty colour space. A
        // base of 0 turns off the short forms, so the underline colour is always written as
        // 58:....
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
        color(s.ul, 0, 0, 58);
        body += 'm';
    } else if (what == "r") {
        std::snprintf(buf, sizeof buf, "%d;%dr", top_ + 1, bottom_ + 1);
        body = buf;
    } else if (what == "s") {
        std::snprintf(buf, sizeof buf, "%d;%ds", left_ + 1, right_ + 1);
        body = buf;
    } else if (what == " q") {
        // Style 0 is reported as 1.
        std::snprintf(buf, sizeof buf, "%d q", cursor_style_ ? cursor_style_ : 1);
        body = buf;
    } else if (what == "\"q") {
        body = (c.pen.flags & kProtected) ? "1\"q" : "0\"q";
    } else if (what == "\"p") {
        body = "62;1\"p";
    } else {
        reply("\x1bP0$r\x1b\\");
        return;
    }
    reply("\x1bP1$r" + body + "\x1b\\");
}

void Emulator::dcs_dispatch(const Sequence& seq, std::string_view data) {
    // DECRQSS is the only DCS request handled; the data is the requested setting name.
    if (seq.marker == 0 && seq.intermediate() == '$' && seq.final == 'q')
        request_status_string(data);
}

void Emulator::apc_dispatch(std::string_view) {
    // Kitty graphics: images are not kept (the storage limit is 0), so the
    // commands are consumed without effect.
}

// ---- OSC ---------------------------------------------------------------------------------------

void Emulator::set_title(std::string_view t) {
    // The title is cut to 4096 bytes. The callback fires on every set, even when the text is
    // unchanged.
    title_.assign(t.substr(0, 4096));
    if (cb.title_changed) cb.title_changed(cb.self, cb.userdata);
}

void Emulator::osc_dispatch(std::string_view data) {
    // The terminator of the current string is recorded so query replies end with the same BEL or
    // ST the program used.
    osc_bel_ = parser_.string_bel();
    std::string_view rest = data;
    std::string_view num = next_field(rest);
    unsigned long code;
    // A missing or non-numeric code, or one above 100000, drops the whole OSC.
    if (!parse_uint(num, 100000, &code)) return;
    switch (code) {
        case 0:
        case 2:
            set_title(rest);
            break;
        case 1:
            break;  // icon name: not kept
        case 4:
            osc_palette(rest);
            break;
        case 7:
            pwd_.assign(rest.substr(0, 4096));
            if (cb.pwd_changed) cb.pwd_changed(cb.self, cb.userdata);
            break;
        case 8:
            osc_hyperlink(rest);
            break;
        case 9:
            // OSC 9;4 is the progress form. Any other OSC 9 text becomes a notification body with
            // no title.
            if (rest == "4" || rest.substr(0, 2) == "4;") {
                next_field(rest);
                osc_progress(rest);
            } else {
                osc_notification({}, rest);
            }
            break;
        case 10:
        case 11:
        case 12: {
            // each following field sets or queries the next dynamic colour
            int which = int(code) - 10;
            // Fields chain through the dynamic colours. "OSC 10;?;?" queries the foreground and
            // then the background, and the loop stops after the cursor colour or when the fields
            // run out.
            while (which <= 2) {
                std::string_view spec = next_field(rest);
                osc_color(which, spec, true);
                which++;
                if (rest.empty()) break;
            }
            break;
        }
        case 52:
            osc_clipboard(rest);
            break;
        case 104:
            // OSC 104 with no fields restores the whole palette. Otherwise each valid index in the
            // list is restored, and invalid ones are skipped.
            if (rest.empty()) {
                palette_ = palette_default_;
            } else {
                while (!rest.empty() || !data.empty()) {
                    std::string_view f = next_field(rest);
                    unsigned long idx;
                    if (parse_uint(f, 255, &idx)) palette_[idx] = palette_default_[idx];
                    if (rest.empty()) break;
                }
            }
            break;
        case 110:
            fg_ = fg_default_;
            break;
        case 111:
            bg_ = bg_default_;
            break;
        case 112:
            cursor_color_ = cursor_default_;
            cursor_color_set_ = cursor_default_set_;
            break;
        case 777: {
            std::string_view kind = next_field(rest);
            // OSC 777 is acted on only for the notify kind, in the form notify;title;body.
            if (kind == "notify") {
                std::string_view title = next_field(rest);
                osc_notification(title, rest);
            }
            break;
        }
        default:
            break;  // 133 prompt marks and the rest: accepted, nothing kept
    }
}

void Emulator::osc_color(int which, std::string_view spec, bool) {
    // which 0 is the foreground, 1 the background and 2 the cursor colour. The unnamed flag is not
    // used.
    GhosttyColorRgb* target = which == 0 ? &fg_ : which == 1 ? &bg_ : &cursor_color_;
    if (spec == "?") {
        GhosttyColorRgb v = *target;
        // Querying an unset cursor colour reports the foreground, matching set_color's null case.
        // With a black background, "OSC 11;?" replies "OSC 11;rgb:0000/0000/0000".
        if (which == 2 && !cursor_color_set_) v = fg_;
        std::string out = "\x1b]" + std::to_string(10 + which) + ";" + color_reply_spec(v);
        out += osc_bel_ ? "\x07" : "\x1b\\";
        reply(out);
        return;
    }
    GhosttyColorRgb rgb;
    // An unparsable spec is ignored, leaving the colour as it was.
    if (parse_color_spec(spec, &rgb)) {
        *target = rgb;
        if (which == 2) cursor_color_set_ = true;
    }
}

void Emulator::osc_palette(std::string_view rest) {
    // Fields come in index;spec pairs. An invalid index stops processing of all remaining pairs,
    // while a bad spec skips only its own pair.
    while (!rest.empty()) {
        std::string_view idx_s = next_field(rest);
        std::string_view spec = next_field(rest);
        unsigned long idx;
        if (!parse_uint(idx_s, 255, &idx)) return;
        if (spec == "?") {
            std::string out =
                "\x1b]4;" + std::to_string(idx) + ";" + color_reply_spec(palette_[idx]);
            out += osc_bel_ ? "\x07" : "\x1b\\";
            reply(out);
        } else {
            GhosttyColorRgb rgb;
            if (parse_color_spec(spec, &rgb)) palette_[idx] = rgb;
        }
    }
}

void Emulator::osc_notification(std::string_view title, std::string_view body) {
    if (!cb.desktop_notification) return;
    GhosttyStrings s{};
    // The strings point into the OSC data and are passed without copying, so they are valid only
    // for the duration of the callback.
    s.title = GhosttyString{reinterpret_cast<const uint8_t*>(title.data()), title.size()};
    s.body = GhosttyString{reinterpret_cast<const uint8_t*>(body.data()), body.size()};
    cb.desktop_notification(cb.self, cb.userdata, s);
}

void Emulator::osc_progress(std::string_view rest) {
    std::string_view st = next_field(rest);
    std::string_view pr = next_field(rest);
    unsigned long state = 0, pct = 0;
    // An empty state means 0; a state above 4 or non-numeric drops the report.
    if (!st.empty() && !parse_uint(st, 4, &state)) return;
    GhosttyTerminalProgressReport r{};
    r.state = GhosttyTerminalProgressState(state);
    r.progress = -1;
    // A missing or invalid percentage gives -1. Values up to 1000 are clamped to 100, so "1;250"
    // reports 100, while anything above 1000 gives -1.
    if (parse_uint(pr, 1000, &pct)) r.progress = int8_t(std::min<unsigned long>(pct, 100));
    if (cb.progress_report) cb.progress_report(cb.self, cb.userdata, r);
}

void Emulator::osc_clipboard(std::string_view rest) {
    std::string_view which = next_field(rest);
    // A "?" query is answered with nothing. Writes need the callback and valid base64, otherwise
    // they are dropped.
    if (rest == "?") return;  // reading the clipboard is not offered
    if (!cb.clipboard_write) return;
    std::string decoded;
    if (!base64_decode(rest, decoded)) return;
    GhosttyClipboardWrite req{};
    req.size = sizeof req;
    // The first byte of the selection field names the target, and an empty field means 'c'.
    req.clipboard = which.empty() ? 'c' : uint8_t(which[0]);
    // The decoded bytes live in a local string, so the request data is valid only during the
    // callback.
    req.data = GhosttyString{reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size()};
    req.reply = ignore_clipboard_reply;
    req.reply_userdata = nullptr;
    cb.clipboard_write(cb.self, cb.userdata, &req);
}

void Emulator::osc_hyperlink(std::string_view rest) {
    std::string_view params = next_field(rest);
    (void)params;
    // Link parameters such as id are ignored; links are keyed by URI alone. An empty URI ends the
    // current link.
    std::string_view uri = rest;
    Screen& sc = *active_;
    if (uri.empty()) {
        current_link_ = 0;
    } else {
        // URIs are cut to 8192 bytes before lookup. An existing URI reuses its id; a new one gets
        // its position in links_ as id, up to 4096 entries.
        std::string key(uri.substr(0, 8192));
        auto it = link_ids_.find(key);
        if (it != link_ids_.end()) {
            current_link_ = it->second;
        } else if (links_.size() < 4096) {
            current_link_ = uint16_t(links_.size());
            links_.push_back(key);
            link_ids_.emplace(std::move(key), current_link_);
        } else {
            current_link_ = 0;  // table full: the text stays, the link is dropped
        }
    }
    // The current link is also kept in current_link_, so SGR resets reapply it to the pen.
    sc.cursor.pen.link = current_link_;
    sc.pen_dirty = true;
}

GhosttyColorRgb Emulator::resolve(const Color& c, bool fg) const {
    // Palette colours keep their index in r. Default colours resolve to the current foreground or
    // background, depending on fg.
    if (c.kind == Color::kPalette) return palette_[c.r];
    if (c.kind == Color::kRgb) return GhosttyColorRgb{c.r, c.g, c.b};
    return fg ? fg_ : bg_;
}

}  // namespace dera::vt

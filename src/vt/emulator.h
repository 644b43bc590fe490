// The engine's emulator: cursor, pen, modes, margins, charsets, tab stops,
// the two screens, and the answers to the program's queries. It receives
// parsed actions from the Parser and applies them to the active Screen.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vt/ghostty_vt.h"
#include "vt/glyph_width.h"
#include "vt/grid.h"
#include "vt/history.h"
#include "vt/modes.h"
#include "vt/parser.h"
#include "vt/style.h"

namespace dera::vt {

enum class Charset : uint8_t { kAscii, kDecSpecial, kUk };

struct Cursor {
    int x = 0;
    int y = 0;
    bool pending_wrap = false;
    Style pen;
    bool origin = false;
    std::array<Charset, 4> charsets{};
    uint8_t gl = 0;            // index of the charset invoked into GL
    uint8_t single_shift = 0;  // 2 or 3 for the next printed char, else 0
};

struct SavedCursor {
    Cursor cursor;
    bool valid = false;
};

// One screen (primary or alternate): its cells, history, interned styles,
// cursor and saved cursor.
struct Screen {
    Screen(uint16_t cols, uint16_t rows, bool alternate)
        : grid(cols, rows), is_alternate(alternate) {
        if (alternate) history.set_max_bytes(0);
    }

    Grid grid;
    History history;
    StyleTable styles;
    Cursor cursor;
    SavedCursor saved;
    bool is_alternate;
    std::vector<uint8_t> kitty_flags{0};  // kitty keyboard flag stack (top = back)

    // Cached style ids of the pen and of the pen's erase colour in `styles`.
    uint16_t pen_id = 0;
    uint16_t erase_id = 0;
    bool pen_dirty = true;
    size_t gc_threshold = 1024;
    // Recently interned styles: most SGR sequences pick a style seen lately.
    struct StyleCacheEntry {
        Style style;
        uint16_t id = 0;
        uint64_t generation = 0;
    };
    std::array<StyleCacheEntry, 64> style_cache{};  // indexed by six bits (cache_slot)
    Color erase_bg_;                                // background erase_id was made for
    uint64_t erase_generation_ = 0;                 // table generation erase_id belongs to

    uint16_t intern(const Style& s) {
        // The default style, which every SGR 0 brings back, is id 0 in any table.
        if (s.is_default()) return 0;
        StyleCacheEntry& e = style_cache[cache_slot(s)];
        if (e.generation == styles.generation() && e.style == s) return e.id;
        return intern_missed(s, e);
    }
    // The cache entry of a style: a lighter mix than StyleHash, which the
    // table computes only when the cache misses.
    static size_t cache_slot(const Style& s) {
        uint64_t a, b;
        uint32_t c;
        std::memcpy(&a, &s, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 8);
        std::memcpy(&c, reinterpret_cast<const char*>(&s) + 16, 4);
        uint64_t h = ((a ^ c) * 0x9E3779B97F4A7C15ULL ^ b) * 0xC2B2AE3D27D4EB4FULL;
        return size_t(h >> 58);  // the top six bits: style_cache has 64 entries
    }
    // Interns a style the cache did not have, into cache entry `e`.
    uint16_t intern_missed(const Style& s, StyleCacheEntry& e);
    void refresh_pen();
    void compact_styles();
    Cell blank() {
        if (pen_dirty) refresh_pen();
        return Cell{0, erase_id, kNarrow, 0};
    }
};

class Emulator final : public ParserHandler {
  public:
    Emulator(uint16_t cols, uint16_t rows);

    void write(const uint8_t* data, size_t len);
    void resize(uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h);  // resize.cpp

    // Callbacks as registered through the C interface.
    struct Callbacks {
        GhosttyTerminal self = nullptr;
        void* userdata = nullptr;
        GhosttyTerminalWritePtyFn write_pty = nullptr;
        GhosttyTerminalBellFn bell = nullptr;
        GhosttyTerminalTitleChangedFn title_changed = nullptr;
        GhosttyTerminalPwdChangedFn pwd_changed = nullptr;
        GhosttyTerminalDeviceAttributesFn device_attributes = nullptr;
        GhosttyTerminalSizeFn size = nullptr;
        GhosttyTerminalColorSchemeFn color_scheme = nullptr;
        GhosttyTerminalClipboardWriteFn clipboard_write = nullptr;
        GhosttyTerminalProgressReportFn progress_report = nullptr;
        GhosttyTerminalDesktopNotificationFn desktop_notification = nullptr;
    } cb;

    // Accessors used by the C interface, the formatter and tests.
    uint16_t cols() const { return cols_; }
    uint16_t rows() const { return rows_; }
    Screen& screen() { return *active_; }
    const Screen& screen() const { return *active_; }
    Screen& primary() { return primary_; }
    Screen& alternate() { return alternate_; }
    bool on_alternate() const { return active_ == &alternate_; }
    const std::string& title() const { return title_; }
    const std::string& pwd() const { return pwd_; }
    bool cursor_visible() const { return dec_mode(DecMode::kCursorVisible); }
    uint64_t change_counter() const { return change_counter_; }
    void bump_changes() { change_counter_++; }
    Parser& parser() { return parser_; }

    void set_scrollback_max(uint64_t bytes);
    void set_mode_default(uint16_t mode, bool value);
    void set_color(int which, const GhosttyColorRgb* rgb);  // 0 fg, 1 bg, 2 cursor
    void set_palette(const GhosttyColorRgb* palette);       // NULL: defaults
    bool dec_mode(uint16_t mode) const;
    bool dec_mode(DecMode mode) const { return dec_mode(uint16_t(mode)); }

    static void default_palette(GhosttyColorRgb out[256]);

    // ParserHandler: printing in screen_write.cpp, osc_dispatch in osc.cpp,
    // the rest in dispatch.cpp
    void print_ascii(const uint8_t* s, size_t n) override;
    void print(uint32_t cp) override;
    void print_text(const uint8_t* s, size_t n) override;
    void execute(uint8_t c) override;
    void esc_dispatch(const Sequence& seq) override;
    void csi_dispatch(const Sequence& seq) override;
    void osc_dispatch(std::string_view data) override;
    void dcs_dispatch(const Sequence& seq, std::string_view data) override;
    void apc_dispatch(std::string_view data) override;

  private:
    // screen_write.cpp: editing operations on the active screen
    int right_edge() const;
    int left_edge() const;
    // print_ascii where the run wraps or cuts a wide glyph at an end.
    void print_ascii_pieces(const uint8_t* s, size_t n);
    // print_ascii where the run fits but some cell of the row has a cluster.
    void print_ascii_over_clusters(const uint8_t* s, size_t n, int right);
    // Writes a run that fits on the cursor's row (before `right`, the
    // margin) from d, the cursor's cell, where no wide glyph is cut and no
    // cluster is left, and moves the cursor past it.
    inline void put_ascii_run(Cell* d, const uint8_t* s, size_t n, int right);
    // What printing ASCII leaves for REP and the marks that follow: `last`
    // was written at column x of row y.
    void printed_ascii(uint8_t last, int x, int y) {
        last_cp_ = last;
        last_width_ = 1;
        prev_cp_ = last;
        prev_x_ = x;
        prev_y_ = y;
        grapheme_state_ = 0;
    }
    // A codepoint from U+007F with its GlyphClass.
    void print_glyph(uint32_t cp, uint8_t glyph);
    // Whether the cluster so far ends in a starter (see GlyphClass).
    bool after_starter() const;
    void print_cell(uint32_t cp, int width);
    void combine(uint32_t cp);
    void wrap_line();
    void clear_wide_at(int y, int x);
    void index();
    void reverse_index();
    void next_line();
    void carriage_return();
    void backspace();
    void tab_forward(int n);
    void tab_backward(int n);
    void scroll_up(int n);
    void scroll_down(int n);
    void push_history_rows(int n);
    void erase_display(int mode, bool selective);
    void erase_line(int mode, bool selective);
    void erase_cells(int y, int x0, int x1, bool selective);
    void erase_chars(int n);
    void insert_chars(int n);
    void delete_chars(int n);
    void insert_lines(int n);
    void delete_lines(int n);
    void cursor_to(int x, int y);  // absolute, clamped
    void cursor_up(int n);
    void cursor_down(int n);
    void cursor_right(int n);
    void cursor_left(int n);
    void cursor_position(int row, int col);  // 1-based, origin aware
    void decaln();
    void repeat_last(int n);

    // modes.cpp: modes, screens, saved cursor, margins and resets
    void set_dec_mode(uint16_t mode, bool on);
    void set_dec_mode(DecMode mode, bool on) { set_dec_mode(uint16_t(mode), on); }
    // Records a mode's state without acting on it.
    void store_dec_mode(DecMode mode, bool on) { dec_modes_[uint16_t(mode)] = on; }
    void set_ansi_mode(uint16_t mode, bool on);
    int mode_report(uint16_t mode, bool dec) const;
    void switch_screen(bool alternate, bool clear_alt, bool save_cursor);
    void save_cursor();
    void restore_cursor();
    void full_reset();
    void soft_reset();
    void set_top_bottom(int top, int bottom);
    void set_left_right(int left, int right);
    void reset_tabs();

    // dispatch.cpp: CSI sequences other than SGR
    void csi_dispatch_rest(const Sequence& seq);

    // sgr.cpp
    void select_graphic_rendition(const Sequence& seq);

    // reports.cpp: answers to the program's queries, and the kitty keyboard
    // flags and title stack its requests change
    void device_status(const Sequence& seq);
    void device_attributes(const Sequence& seq);
    void mode_status(const Sequence& seq);
    void version_report();
    void window_ops(const Sequence& seq);
    void kitty_keyboard(const Sequence& seq);
    void request_status_string(std::string_view what);

    // osc.cpp
    void set_title(std::string_view t);
    void osc_color(int which, std::string_view spec);
    void osc_palette(std::string_view rest);
    void osc_notification(std::string_view title, std::string_view body);
    void osc_progress(std::string_view rest);
    void osc_clipboard(std::string_view rest);
    void osc_hyperlink(std::string_view rest);

    // emulator.cpp
    void reply(std::string_view bytes);

    // resize.cpp
    void resize_primary(uint16_t cols, uint16_t rows);
    void resize_alternate(uint16_t cols, uint16_t rows);

    Parser parser_;
    uint16_t cols_;
    uint16_t rows_;
    uint32_t cell_w_ = 0;
    uint32_t cell_h_ = 0;
    Screen primary_;
    Screen alternate_;
    Screen* active_;
    Modes modes_;
    std::unordered_map<uint16_t, bool> dec_modes_;
    std::unordered_map<uint16_t, bool> dec_defaults_;
    int top_ = 0;
    int bottom_ = 0;
    int left_ = 0;
    int right_ = 0;
    std::vector<bool> tabs_;
    uint32_t last_cp_ = 0;  // for REP
    int last_width_ = 1;
    uint32_t grapheme_state_ = 0;
    uint32_t prev_cp_ = 0;
    int prev_x_ = -1;
    int prev_y_ = -1;
    uint8_t cursor_style_ = 0;  // DECSCUSR
    std::string title_;
    std::vector<std::string> title_stack_;
    std::string pwd_;
    std::vector<std::string> links_{std::string()};
    std::unordered_map<std::string, uint16_t> link_ids_;
    uint16_t current_link_ = 0;
    std::array<GhosttyColorRgb, 256> palette_{};
    std::array<GhosttyColorRgb, 256> palette_default_{};
    GhosttyColorRgb fg_{}, bg_{}, cursor_color_{};
    GhosttyColorRgb fg_default_{}, bg_default_{}, cursor_default_{};
    bool cursor_color_set_ = false;
    bool cursor_default_set_ = false;
    bool osc_bel_ = false;
    uint64_t change_counter_ = 0;
    // Hot copies of DEC modes read for every printed character.
    bool autowrap_ = true;
    bool lrmm_ = false;
    bool grapheme_ = false;
    RowCells row_buf_;
    // The glyph table, fetched when the first character is printed: building it
    // takes milliseconds, which a process that only decodes a snapshot (a client
    // about to draw it) need not pay.
    mutable const GlyphTable* glyphs_ = nullptr;
    const GlyphTable& glyphs() const {
        if (glyphs_ == nullptr) glyphs_ = &glyph_table();
        return *glyphs_;
    }

    friend class SnapshotCodec;
};

}  // namespace dera::vt

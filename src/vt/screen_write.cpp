// Editing operations on the active screen: printing, cursor movement,
// scrolling, erasing, inserting and deleting.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vt/emulator.h"
#include "vt/glyph_width.h"

namespace dera::vt {

namespace {
// DEC special graphics for 0x5F-0x7E.
constexpr uint16_t kDecSpecial[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// Writes n cells of printable ASCII from s in one style: each cell is its
// byte, the style, narrow and without flags, which is one 64-bit word.
static_assert(offsetof(Cell, cp) == 0 && offsetof(Cell, style) == 4 && offsetof(Cell, wide) == 6 &&
              offsetof(Cell, flags) == 7 && kNarrow == 0);
#if defined(__SSE2__)
// The cells of the eight bytes from s, or of the four when N is 4.
template <int N>
inline void put_ascii_cells(Cell* d, const uint8_t* s, __m128i high) {
    // Each cell is one 64-bit word: the byte zero-extended to 32 bits as cp, then a 32-bit lane
    // from high. That lane holds the style in its low 16 bits and zeros above it, so wide stays
    // kNarrow and flags stay 0.
    const __m128i zero = _mm_setzero_si128();
    __m128i* o = reinterpret_cast<__m128i*>(d);
    if constexpr (N == 8) {
        // Reads exactly eight bytes from s, so the caller must have eight readable bytes there.
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        // The bytes are widened to 16 bits, then split into the low four and the high four, each
        // widened to 32 bits.
        __m128i words = _mm_unpacklo_epi8(bytes, zero);
        __m128i lo = _mm_unpacklo_epi16(words, zero);
        __m128i hi = _mm_unpackhi_epi16(words, zero);
        // Interleaving 32-bit codepoints with the style lane gives two whole cells per 16-byte
        // store, so four stores write the eight cells in order.
        _mm_storeu_si128(o, _mm_unpacklo_epi32(lo, high));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(lo, high));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(hi, high));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(hi, high));
    } else {
        int32_t four;
        // A memcpy reads the four bytes without needing any alignment; they land in the low lane
        // and are widened as in the eight-byte case.
        std::memcpy(&four, s, 4);
        __m128i lo = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
        _mm_storeu_si128(o, _mm_unpacklo_epi32(lo, high));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(lo, high));
    }
}
#endif

inline void fill_ascii(Cell* d, const uint8_t* s, size_t n, uint16_t style) {
#if defined(__SSE2__)
    // The last cells are written by a step that overlaps the one before
    // (writing cells again with the same words), so that no run ends in a
    // loop of single cells.
    const __m128i high = _mm_set1_epi32(style);
    // For n of eight or more, full eight-cell steps run first. One last step then ends exactly at
    // n. For n = 13, cells 0..7 are written, then 5..12, and cells 5..7 get the same words twice.
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) put_ascii_cells<8>(d + i, s + i, high);
        if (i < n) put_ascii_cells<8>(d + n - 8, s + n - 8, high);
        return;
    }
    // From four to seven cells, two four-cell writes cover the run from both ends; for n = 6 they
    // cover 0..3 and 2..5.
    if (n >= 4) {
        put_ascii_cells<4>(d, s, high);
        put_ascii_cells<4>(d + n - 4, s + n - 4, high);
        return;
    }
#endif
    // The scalar path builds the same word: the byte as cp and the style shifted 32 bits up, which
    // leaves the wide and flags bytes zero.
    const uint64_t high_word = uint64_t(style) << 32;
    for (size_t i = 0; i < n; i++) {
        uint64_t cell = s[i] | high_word;
        std::memcpy(static_cast<void*>(d + i), &cell, sizeof cell);
    }
}

uint32_t map_charset(Charset cs, uint32_t cp) {
    // Only DEC special graphics in 0x5F..0x7E is remapped, through the table indexed from 0x5F;
    // for cp 0x71 the index is 18. The one table entry compared below is printed as a plain space.
    if (cs == Charset::kDecSpecial && cp >= 0x5F && cp <= 0x7E) {
        uint32_t m = kDecSpecial[cp - 0x5F];
        return m == 0x00A0 ? ' ' : m;
    }
    // The UK set differs from ASCII only at '#'; every other codepoint and charset passes through
    // unchanged.
    if (cs == Charset::kUk && cp == '#') return 0x00A3;
    return cp;
}
}  // namespace

// ---- screens and styles ---------------------------------------------------

uint16_t Screen::intern_missed(const Style& s, StyleCacheEntry& e) {
    // A negative id means the table could not take the style. The default id 0 is returned and the
    // cache entry stays as it was.
    int32_t id = styles.intern(s);
    if (id < 0) return 0;
    // The entry records the table generation, so a later lookup can tell that a compaction has
    // renumbered the ids since.
    e = StyleCacheEntry{s, uint16_t(id), styles.generation()};
    return uint16_t(id);
}

void Screen::refresh_pen() {
    // Compaction runs before interning, within two of the threshold, because this method may add
    // up to two styles: the pen and the erase style.
    if (styles.size() + 2 >= gc_threshold) compact_styles();
    // Only the background of the pen is kept in the erase style. It is re-interned when the
    // background changes or when a compaction has bumped the generation and so made the old
    // erase_id stale.
    pen_id = intern(cursor.pen);
    // The erase style depends on the background alone, which changes less often.
    if (erase_generation_ != styles.generation() || !(erase_bg_ == cursor.pen.bg)) {
        Style erase;
        erase.bg = cursor.pen.bg;
        erase_id = intern(erase);
        erase_bg_ = cursor.pen.bg;
        erase_generation_ = styles.generation();
    }
    // Cleared last, so every print path that checks pen_dirty afterwards reads a pen_id and
    // erase_id that match the current table.
    pen_dirty = false;
}

// Drops from the style table the styles the grid no longer uses, so that a
// stream of ever-new colours cannot grow it without bound. The table keeps
// its memory, which it grows back into.
void Screen::compact_styles() {
    // Past a row's extent every cell has the default style, which keeps id 0.
    std::vector<int32_t> used(styles.size(), -1);
    // Marks each id used inside a row's extent with 0; ids outside the table are left to map to
    // the default below.
    for (int y = 0; y < grid.rows(); y++) {
        const Cell* r = grid.view(y);
        for (int x = 0; x < grid.extent(y); x++)
            if (r[x].style < used.size()) used[r[x].style] = 0;
    }
    // The loop after this reads used as a map from old id to new id, for every style that was
    // marked.
    styles.retain(used);
    // Only cells within each extent are rewritten; any id the map does not cover becomes 0.
    for (int y = 0; y < grid.rows(); y++) {
        int extent = grid.extent(y);
        Cell* r = grid.row_upto(y, extent);
        for (int x = 0; x < extent; x++)
            r[x].style = r[x].style < used.size() ? uint16_t(used[r[x].style]) : 0;
    }
    // The next compaction waits for four times the surviving count, clamped to [1024, kMaxStyles -
    // 2]; 100 survivors give 400, raised to 1024. The upper bound leaves room for the two styles
    // that refresh_pen adds.
    gc_threshold = std::clamp<size_t>(styles.size() * 4, 1024, StyleTable::kMaxStyles - 2);
    // Ids have moved, so the pen and erase ids must be interned again before the next print.
    pen_dirty = true;
}

// ---- edges ------------------------------------------------------------------

int Emulator::right_edge() const {
    // The right margin only binds a cursor at or left of it. With right_ = 39 on 80 columns, a
    // cursor at 50 may run to 79.
    const Cursor& c = active_->cursor;
    if (lrmm_ && c.x <= right_) return right_;
    return cols_ - 1;
}

int Emulator::left_edge() const {
    // Mirrors right_edge: the left margin applies only to a cursor at or right of it.
    const Cursor& c = active_->cursor;
    if (lrmm_ && c.x >= left_) return left_;
    return 0;
}

// ---- printing ------------------------------------------------------------------

void Emulator::clear_wide_at(int y, int x) {
    // Out-of-range columns and narrow cells are left alone.
    if (x < 0 || x >= cols_) return;
    Grid& g = active_->grid;
    if (g.view(y)[x].wide == kNarrow) return;
    // A wide glyph's cells are written ones, inside the extent.
    Cell* r = g.row_upto(y, 0);
    // Both halves of the broken glyph become empty narrow cells that keep their own styles, and
    // the extras attached at the head are dropped.
    Cell blank{0, r[x].style, kNarrow, 0};
    if (r[x].wide == kWide && x + 1 < cols_) {
        g.drop_extra(y, x);
        r[x] = blank;
        r[x + 1] = Cell{0, r[x + 1].style, kNarrow, 0};
    } else if (r[x].wide == kSpacerTail && x > 0) {
        g.drop_extra(y, x - 1);
        r[x - 1] = Cell{0, r[x - 1].style, kNarrow, 0};
        r[x] = blank;
    }
}

void Emulator::wrap_line() {
    Cursor& c = active_->cursor;
    // The soft wrap is recorded on the row being left, before index moves the cursor or scrolls.
    active_->grid.set_wrapped(c.y, true);
    c.pending_wrap = false;
    // Setting x before index matters: index only scrolls when x lies inside the left and right
    // margins.
    c.x = left_edge();
    index();
}

inline void Emulator::put_ascii_run(Cell* d, const uint8_t* s, size_t n, int right) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    // The run must start at c.x and fit at or before right. For c.x = 75, n = 5 and right = 79,
    // last_x is 79, so the cursor stays at 79 with a pending wrap when autowrap is on.
    int last_x = c.x + int(n) - 1;
    fill_ascii(d, s, n, sc.pen_id);
    if (last_x < right) {
        c.x = last_x + 1;
    } else {
        c.x = right;
        c.pending_wrap = autowrap_;
    }
    printed_ascii(s[n - 1], last_x, c.y);
}

void Emulator::print_ascii(const uint8_t* s, size_t n) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    // A non-ASCII charset in GL, a waiting single shift or insert mode each need print's mapping
    // or shifting, so the bytes go one at a time.
    if (c.charsets[c.gl] != Charset::kAscii || c.single_shift || modes_.insert) {
        for (size_t i = 0; i < n; i++) print(s[i]);
        return;
    }
    // The pen must be current before pen_id is copied into cells.
    if (sc.pen_dirty) sc.refresh_pen();
    Grid& g = sc.grid;
    int right = right_edge();
    int avail = right - c.x + 1;
    // Runs that need a wrap first, or that do not fit before the right edge, are split into
    // pieces.
    if (c.pending_wrap || avail <= 0 || n > size_t(avail)) return print_ascii_pieces(s, n);
    Cell* d = g.row_upto(c.y, c.x + int(n)) + c.x;
    // A wide glyph whose halves both lie inside the run is fully overwritten, so only the two end
    // cells can cut one in half.
    if (d[0].wide != kNarrow || d[n - 1].wide != kNarrow) return print_ascii_pieces(s, n);
    // The common case: the run fits on the row and no wide glyph is cut at
    // its ends.
    if (g.row_flags(c.y) & kRowExtras) return print_ascii_over_clusters(s, n, right);
    put_ascii_run(d, s, n, right);
}

void Emulator::print_ascii_over_clusters(const uint8_t* s, size_t n, int right) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    // Extras attached to cells being overwritten are dropped first, so no combining marks survive
    // on the new ASCII bytes.
    Cell* d = sc.grid.row_upto(c.y, c.x + int(n)) + c.x;
    for (size_t i = 0; i < n; i++)
        if (d[i].flags & kHasExtra) sc.grid.drop_extra(c.y, c.x + int(i));
    put_ascii_run(d, s, n, right);
}

void Emulator::print_ascii_pieces(const uint8_t* s, size_t n) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    Grid& g = sc.grid;
    // The pen was refreshed by print_ascii before this is reached, so the style is read once for
    // all pieces.
    const uint16_t style = sc.pen_id;
    int last_x = c.x;
    while (n > 0) {
        // Each piece starts by resolving a pending wrap, so a run can span several rows.
        if (c.pending_wrap) wrap_line();
        int right = right_edge();
        int avail = right - c.x + 1;
        // At least one byte is written per step, so the loop always makes progress.
        if (avail <= 0) avail = 1;
        int k = int(std::min<size_t>(n, size_t(avail)));
        // The piece is the bytes that fit before the edge. For cols 80, c.x = 78 and n = 5 with
        // autowrap, two bytes land at 78..79, the cursor stays at 79 with a wrap pending, and the
        // next step writes three bytes on the next row.
        Cell* row = g.row_upto(c.y, c.x + k);
        if (row[c.x].wide != kNarrow) clear_wide_at(c.y, c.x);
        if (row[c.x + k - 1].wide != kNarrow) clear_wide_at(c.y, c.x + k - 1);
        if (g.row_flags(c.y) & kRowExtras)
            for (int x = c.x; x < c.x + k; x++)
                if (row[x].flags & kHasExtra) g.drop_extra(c.y, x);
        fill_ascii(row + c.x, s, size_t(k), style);
        last_x = c.x + k - 1;
        c.x += k;
        s += k;
        n -= size_t(k);
        if (c.x > right) {
            c.x = right;
            if (autowrap_) {
                c.pending_wrap = true;
            } else if (n > 0) {
                // without autowrap the rest overwrites the last column
                g.drop_extra(c.y, right);
                // The remaining bytes are dropped and only the last byte of the input remains, in
                // the last column with the style already written there.
                row[right].cp = s[n - 1];
                last_x = right;
                s += n;
                n = 0;
            }
        }
    }
    // s has moved past every byte consumed, so s[-1] is the final byte of the input.
    printed_ascii(s[-1], last_x, c.y);
}

void Emulator::print(uint32_t cp) {
    Cursor& c = active_->cursor;
    if (cp < 0x80) {
        // A single shift picks the charset for this one character and is consumed here, whether or
        // not the character is remapped.
        Charset cs = c.charsets[c.single_shift ? c.single_shift : c.gl];
        c.single_shift = 0;
        cp = map_charset(cs, cp);
    }
    // Remapped results and other codepoints from 0x7F go through the glyph table; ASCII below that
    // always starts a new one-cell cluster.
    if (cp >= 0x7F) {
        print_glyph(cp, glyphs().get(cp));
        return;
    }
    grapheme_state_ = 0;
    // The cluster state is seeded as if after codepoint 0, so the next codepoint is judged against
    // this one.
    if (grapheme_)
        utf8proc_grapheme_break_stateful(0, utf8proc_int32_t(cp),
                                         reinterpret_cast<utf8proc_int32_t*>(&grapheme_state_));
    print_cell(cp, 1);
}

void Emulator::print_text(const uint8_t* s, size_t n) {
    const uint8_t* p = s;
    const uint8_t* end = s + n;
    while (p < end) {
        // Maximal ASCII runs go to print_ascii in one call.
        if (*p < 0x80) {
            const uint8_t* q = p + 1;
            while (q < end && *q < 0x80) q++;
            print_ascii(p, size_t(q - p));
            p = q;
            continue;
        }
        // From U+0080 the charsets map nothing and a single shift waits for
        // ASCII: the codepoint goes straight to the screen.
        uint32_t cp = decode_utf8(p, end);
        print_glyph(cp, glyphs().get(cp));
    }
}

void Emulator::print_glyph(uint32_t cp, uint8_t glyph) {
    // The glyph byte packs the cell width (kGlyphCells) and a starter class.
    int starter = (glyph & kGlyphStarterMask) >> kGlyphStarterShift;
    if (grapheme_ && prev_x_ >= 0) {
        // If the glyph is a starter and the state is already after one, a break is forced. The ||
        // short-circuits, so utf8proc is then not asked and the state does not advance.
        bool brk =
            (starter && after_starter()) ||
            utf8proc_grapheme_break_stateful(utf8proc_int32_t(prev_cp_), utf8proc_int32_t(cp),
                                             reinterpret_cast<utf8proc_int32_t*>(&grapheme_state_));
        // No break: the codepoint joins the previous cell's cluster instead of taking a cell.
        if (!brk) {
            combine(cp);
            prev_cp_ = cp;
            return;
        }
    }
    int width = glyph & kGlyphCells;
    // A zero-width glyph is always attached to the previous cell, even when a break was found
    // above.
    if (width == 0) {
        combine(cp);
        prev_cp_ = cp;
        return;
    }
    grapheme_state_ = 0;
    // A new cluster starts here: a starter seeds the state from the glyph table, any other
    // codepoint through utf8proc from 0.
    if (grapheme_) {
        if (starter)
            grapheme_state_ = uint32_t(glyphs().starter_state(starter));
        else
            utf8proc_grapheme_break_stateful(0, utf8proc_int32_t(cp),
                                             reinterpret_cast<utf8proc_int32_t*>(&grapheme_state_));
    }
    print_cell(cp, width);
}

bool Emulator::after_starter() const {
    if (glyphs().after_starter(int32_t(grapheme_state_))) return true;
    // no state yet: utf8proc goes by the codepoint before
    return grapheme_state_ == 0 && (glyphs().get(prev_cp_) & kGlyphStarterMask);
}

void Emulator::combine(uint32_t cp) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    int x = prev_x_, y = prev_y_;
    // Without a recorded cell, the target is the cell left of the cursor. With a wrap pending it
    // is the cursor cell itself, where the last glyph was written.
    if (x < 0) {
        x = c.pending_wrap ? c.x : c.x - 1;
        y = c.y;
    }
    if (x < 0 || y < 0 || y >= rows_ || x >= cols_) return;
    Cell* r = sc.grid.row_upto(y, x + 2);
    // A mark aimed at a tail goes to the wide glyph's head.
    if (r[x].wide == kSpacerTail && x > 0) x--;
    if (r[x].cp == 0) return;  // nothing to attach to
    // U+FE0F widens a narrow base only when the cursor sits right after it on the same row, so an
    // older cell is never widened.
    if (cp == 0xFE0F && grapheme_ && r[x].wide == kNarrow && y == c.y &&
        (c.pending_wrap ? c.x == x : c.x == x + 1)) {
        // emoji presentation: the glyph becomes two cells wide
        int right = right_edge();
        // The tail takes the next cell after any glyph there is cleared, and the cursor moves past
        // both halves.
        if (x + 1 <= right) {
            clear_wide_at(y, x + 1);
            sc.grid.drop_extra(y, x + 1);
            r[x].wide = kWide;
            r[x + 1] = Cell{0, r[x].style, kSpacerTail, 0};
            c.x = x + 2;
            if (c.x > right) {
                c.x = right;
                c.pending_wrap = autowrap_;
            }
        } else if (autowrap_ && right - left_edge() >= 1) {
            // no room at the margin: the glyph moves to the next row
            Cell base = r[x];
            auto ex = sc.grid.extra(y, x);
            // The extras are copied out, because drop_extra removes them from the cell that is
            // about to become a spacer head.
            std::vector<uint32_t> extras(ex.begin(), ex.end());
            sc.grid.drop_extra(y, x);
            r[x] = Cell{0, base.style, kSpacerHead, 0};
            // wrap_line picks the left edge from c.x, so the cursor is placed on the base column
            // first.
            c.x = x;
            c.pending_wrap = false;
            wrap_line();
            // Refreshing now clears pen_dirty, so print_cell will not replace the borrowed
            // base.style with the pen.
            if (sc.pen_dirty) sc.refresh_pen();
            uint16_t saved_pen = sc.pen_id;
            sc.pen_id = base.style;
            print_cell(base.cp, 2);
            sc.pen_id = saved_pen;
            // print_cell recorded where it put the glyph; the old extras are reattached there in
            // their order, and the U+FE0F below is appended after them.
            x = prev_x_;
            y = prev_y_;
            for (uint32_t e : extras) sc.grid.append_extra(y, x, e);
        }
    }
    sc.grid.append_extra(y, x, cp);
    prev_x_ = x;
    prev_y_ = y;
}

void Emulator::print_cell(uint32_t cp, int width) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    Grid& g = sc.grid;
    if (sc.pen_dirty) sc.refresh_pen();
    if (c.pending_wrap && autowrap_) wrap_line();
    int right = right_edge();
    // A wide glyph needs two columns before the edge. In a one-column area, or without autowrap,
    // it is dropped. Otherwise the current cell becomes a spacer head and the glyph moves to the
    // next row; for right = 79 and c.x = 79 the head sits at 79.
    if (width == 2 && c.x >= right) {
        if (right - left_edge() < 1) return;  // a one-column area cannot hold it
        if (!autowrap_) return;
        clear_wide_at(c.y, c.x);
        g.drop_extra(c.y, c.x);
        g.row_upto(c.y, c.x + 1)[c.x] = Cell{0, sc.pen_id, kSpacerHead, 0};
        wrap_line();
        right = right_edge();
    }
    // Cells from c.x to the edge shift right by width, and cells pushed past the edge are lost.
    if (modes_.insert) {
        // a glyph split by the insertion point goes; one starting there moves
        if (g.view(c.y)[c.x].wide == kSpacerTail) clear_wide_at(c.y, c.x);
        g.shift(c.y, c.x, right + 1, width, sc.blank());
        Cell& edge = g.row_upto(c.y, 0)[right];  // only a written glyph changes
        // A head left at the edge has lost its tail past it, so it becomes an empty narrow cell.
        if (edge.wide == kWide) {
            g.drop_extra(c.y, right);
            edge = Cell{0, edge.style, kNarrow, 0};
        }
    }
    Cell* r = g.row_upto(c.y, c.x + width);
    // Any wide glyph cut by the new cell is cleared first, and its old extras are dropped.
    if (r[c.x].wide != kNarrow) clear_wide_at(c.y, c.x);
    g.drop_extra(c.y, c.x);
    r[c.x] = Cell{cp, sc.pen_id, uint8_t(width == 2 ? kWide : kNarrow), 0};
    if (width == 2) {
        // The same holds at the tail's column, so no orphan half is left beside the new glyph.
        if (r[c.x + 1].wide != kNarrow) clear_wide_at(c.y, c.x + 1);
        g.drop_extra(c.y, c.x + 1);
        r[c.x + 1] = Cell{0, sc.pen_id, kSpacerTail, 0};
    }
    // The position feeds combine. last_cp_ and last_width_ feed repeat_last.
    prev_x_ = c.x;
    prev_y_ = c.y;
    prev_cp_ = cp;
    last_cp_ = cp;
    last_width_ = width;
    c.x += width;
    // Passing the edge leaves the cursor on the edge, with a wrap pending only under autowrap.
    if (c.x > right) {
        c.x = right;
        c.pending_wrap = autowrap_;
    }
}

void Emulator::repeat_last(int n) {
    // Does nothing before anything has been printed.
    if (last_cp_ == 0) return;
    // The count is capped at one screen of cells, 1920 for 80x24, which bounds the loop.
    n = std::min(n, int(cols_) * int(rows_));
    for (int i = 0; i < n; i++) print_cell(last_cp_, last_width_);
}

// ---- line feeds and scrolling -------------------------------------------------------

void Emulator::index() {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    // Only the bottom margin scrolls, and with side margins only when the cursor is between them.
    // Below the region the cursor moves down to the last row, then stays there.
    if (c.y == bottom_) {
        if (!lrmm_ || (c.x >= left_ && c.x <= right_)) scroll_up(1);
    } else if (c.y < rows_ - 1) {
        c.y++;
    }
}

void Emulator::reverse_index() {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    // Mirrors index at the top margin.
    if (c.y == top_) {
        if (!lrmm_ || (c.x >= left_ && c.x <= right_)) scroll_down(1);
    } else if (c.y > 0) {
        c.y--;
    }
}

void Emulator::next_line() {
    index();
    carriage_return();
}

void Emulator::carriage_return() {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    // The left margin applies only to a cursor at or right of it; otherwise the cursor goes to
    // column 0.
    c.x = (lrmm_ && c.x >= left_) ? left_ : 0;
}

void Emulator::backspace() {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    // A pending wrap is dropped, so from the edge the cursor moves to the column left of it.
    int left = (lrmm_ && c.x >= left_) ? left_ : 0;
    if (c.x > left) c.x--;
}

void Emulator::tab_forward(int n) {
    Cursor& c = active_->cursor;
    int right = right_edge();
    // Each step goes to the next tab stop, or to the right edge if no stop comes before it; it
    // stops early once the cursor is at the edge.
    while (n-- > 0 && c.x < right) {
        int x = c.x + 1;
        while (x < right && !tabs_[size_t(x)]) x++;
        c.x = x;
    }
}

void Emulator::tab_backward(int n) {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    int left = (lrmm_ && c.x >= left_) ? left_ : 0;
    // Each step goes to the previous stop, or to the left limit.
    while (n-- > 0 && c.x > left) {
        int x = c.x - 1;
        while (x > left && !tabs_[size_t(x)]) x--;
        c.x = x;
    }
}

void Emulator::push_history_rows(int n) {
    Screen& sc = *active_;
    // The alternate screen and a zero history budget keep nothing.
    if (sc.is_alternate || sc.history.max_bytes() == 0) return;
    // The top n rows are copied before rotate_rows drops them.
    for (int y = 0; y < n; y++) sc.history.push(sc.grid, y, sc.styles);
}

void Emulator::scroll_up(int n) {
    Screen& sc = *active_;
    // n is capped at the region height, so for rows 5..9 an n of 10 becomes 5 and clears the
    // region.
    n = std::min(n, bottom_ - top_ + 1);
    if (n <= 0) return;
    Cell fill = sc.blank();
    // With side margins narrower than the screen, only the span between them moves. Going top down
    // reads each source row before it is overwritten; the last n rows are erased and nothing
    // reaches history.
    if (lrmm_ && (left_ > 0 || right_ < cols_ - 1)) {
        for (int y = top_; y <= bottom_; y++) {
            if (y + n <= bottom_)
                sc.grid.copy_span(y, y + n, left_, right_ + 1);
            else
                erase_cells(y, left_, right_ + 1, false);
        }
        return;
    }
    // Rows leave for history only when the region starts at row 0.
    if (top_ == 0) push_history_rows(n);
    sc.grid.rotate_rows(top_, bottom_, n, fill);
}

void Emulator::scroll_down(int n) {
    Screen& sc = *active_;
    n = std::min(n, bottom_ - top_ + 1);
    if (n <= 0) return;
    Cell fill = sc.blank();
    if (lrmm_ && (left_ > 0 || right_ < cols_ - 1)) {
        // Going bottom up reads each source row before it is overwritten; the top n rows are
        // erased.
        for (int y = bottom_; y >= top_; y--) {
            if (y - n >= top_)
                sc.grid.copy_span(y, y - n, left_, right_ + 1);
            else
                erase_cells(y, left_, right_ + 1, false);
        }
        return;
    }
    sc.grid.rotate_rows(top_, bottom_, -n, fill);
}

void Emulator::insert_lines(int n) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    // Ignored outside the scroll region, or outside the side margins.
    if (c.y < top_ || c.y > bottom_) return;
    if (lrmm_ && (c.x < left_ || c.x > right_)) return;
    int saved_top = top_;
    // The cursor row becomes the top for the length of the scroll, so only rows from it down move.
    top_ = c.y;
    scroll_down(n);
    top_ = saved_top;
    c.x = lrmm_ ? left_ : 0;
    c.pending_wrap = false;
}

void Emulator::delete_lines(int n) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    if (c.y < top_ || c.y > bottom_) return;
    if (lrmm_ && (c.x < left_ || c.x > right_)) return;
    int saved_top = top_;
    top_ = c.y;
    // deleting lines never feeds history
    n = std::min(n, bottom_ - top_ + 1);
    if (lrmm_ && (left_ > 0 || right_ < cols_ - 1)) {
        // The span path of scroll_up never pushes history, so it can be used here.
        scroll_up(n);
    } else if (n > 0) {
        // The full-width case rotates directly; scroll_up would push history whenever the cursor
        // is on row 0.
        sc.grid.rotate_rows(top_, bottom_, n, sc.blank());
    }
    top_ = saved_top;
    c.x = lrmm_ ? left_ : 0;
    c.pending_wrap = false;
}

// ---- erasing ---------------------------------------------------------------------------

void Emulator::erase_cells(int y, int x0, int x1, bool selective) {
    // Columns form [x0, x1), clamped to the row; an empty range does nothing.
    x0 = std::max(x0, 0);
    x1 = std::min(x1, int(cols_));
    if (x0 >= x1) return;
    Screen& sc = *active_;
    Grid& g = sc.grid;
    // A wide glyph cut at either end is cleared first, so no half glyph is left outside the range.
    clear_wide_at(y, x0);
    clear_wide_at(y, x1 - 1);
    Cell fill = sc.blank();
    if (!selective) {
        g.fill(y, x0, x1, fill);
        return;
    }
    Cell* r = g.row_upto(y, x1);
    for (int x = x0; x < x1; x++) {
        // A selective erase skips cells whose style is protected; other cells lose their extras
        // and get the blank.
        if (sc.styles.get(r[x].style).flags & kProtected) continue;
        g.drop_extra(y, x);
        r[x] = fill;
    }
}

void Emulator::erase_line(int mode, bool selective) {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    switch (mode) {
        case 0:
            // Mode 0 erases from the cursor to the end of the row, mode 1 from the start up to and
            // including the cursor, mode 2 the whole row. Modes 0 and 2 erase the row's end, so it
            // no longer continues onto the next row; other modes do nothing.
            erase_cells(c.y, c.x, cols_, selective);
            active_->grid.set_wrapped(c.y, false);
            break;
        case 1:
            erase_cells(c.y, 0, c.x + 1, selective);
            break;
        case 2:
            erase_cells(c.y, 0, cols_, selective);
            active_->grid.set_wrapped(c.y, false);
            break;
        default:
            break;
    }
}

void Emulator::erase_display(int mode, bool selective) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    switch (mode) {
        case 0:
            // Mode 0 erases from the cursor on, mode 1 up to and including it, and mode 2 the
            // whole screen. Mode 3 clears only the history and leaves the screen as it is.
            erase_line(0, selective);
            for (int y = c.y + 1; y < rows_; y++) {
                erase_cells(y, 0, cols_, selective);
                sc.grid.set_wrapped(y, false);
            }
            break;
        case 1:
            for (int y = 0; y < c.y; y++) {
                erase_cells(y, 0, cols_, selective);
                sc.grid.set_wrapped(y, false);
            }
            erase_line(1, selective);
            break;
        case 2:
            for (int y = 0; y < rows_; y++) {
                erase_cells(y, 0, cols_, selective);
                sc.grid.set_wrapped(y, false);
            }
            c.pending_wrap = false;
            break;
        case 3:
            sc.history.clear();
            break;
        default:
            break;
    }
}

void Emulator::erase_chars(int n) {
    Cursor& c = active_->cursor;
    c.pending_wrap = false;
    // A count below 1 erases one cell, and the cursor does not move.
    erase_cells(c.y, c.x, c.x + std::max(n, 1), false);
}

void Emulator::insert_chars(int n) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    // Ignored outside the side margins.
    if (lrmm_ && (c.x < left_ || c.x > right_)) return;
    int right = right_edge();
    // A tail at the cursor means the insertion splits a glyph, so it is cleared; a head at the
    // cursor moves whole.
    if (sc.grid.view(c.y)[c.x].wide == kSpacerTail) clear_wide_at(c.y, c.x);
    sc.grid.shift(c.y, c.x, right + 1, n, sc.blank());
    // A head pushed to the edge lost its tail past it, so it becomes an empty narrow cell.
    Cell& edge = sc.grid.row_upto(c.y, 0)[right];  // only a written glyph changes
    if (edge.wide == kWide) {
        sc.grid.drop_extra(c.y, right);
        edge = Cell{0, edge.style, kNarrow, 0};
    }
    c.pending_wrap = false;
}

void Emulator::delete_chars(int n) {
    Screen& sc = *active_;
    Cursor& c = sc.cursor;
    if (lrmm_ && (c.x < left_ || c.x > right_)) return;
    int right = right_edge();
    // The glyph at the cursor is cleared. A tail at c.x + n would slide to the cursor without its
    // head, which is being deleted, so it is cleared too.
    clear_wide_at(c.y, c.x);
    if (c.x + n <= right && sc.grid.view(c.y)[c.x + n].wide == kSpacerTail)
        clear_wide_at(c.y, c.x + n);
    // Cells shift left by n, and blanks enter at the edge.
    sc.grid.shift(c.y, c.x, right + 1, -n, sc.blank());
    c.pending_wrap = false;
}

// ---- cursor movement --------------------------------------------------------------------

void Emulator::cursor_to(int x, int y) {
    Cursor& c = active_->cursor;
    // Takes 0-based coordinates clamped to the screen, and ignores origin mode and margins.
    c.x = std::clamp(x, 0, cols_ - 1);
    c.y = std::clamp(y, 0, rows_ - 1);
    c.pending_wrap = false;
}

void Emulator::cursor_position(int row, int col) {
    Cursor& c = active_->cursor;
    // Origin mode counts from the margins and keeps the cursor inside them; with top_ = 5, row 1
    // gives y = 5. A row or column of 0 acts as 1 in both cases.
    if (c.origin) {
        int left = lrmm_ ? left_ : 0;
        int right = lrmm_ ? right_ : cols_ - 1;
        c.y = std::clamp(top_ + row - 1, top_, bottom_);
        c.x = std::clamp(left + col - 1, left, right);
    } else {
        c.y = std::clamp(row - 1, 0, rows_ - 1);
        c.x = std::clamp(col - 1, 0, cols_ - 1);
    }
    c.pending_wrap = false;
}

void Emulator::cursor_up(int n) {
    Cursor& c = active_->cursor;
    // The top margin stops only a cursor at or below it; one above it stops at row 0.
    int top = c.y >= top_ ? top_ : 0;
    c.y = std::max(top, c.y - n);
    c.pending_wrap = false;
}

void Emulator::cursor_down(int n) {
    Cursor& c = active_->cursor;
    // Mirrors cursor_up with the bottom margin.
    int bottom = c.y <= bottom_ ? bottom_ : rows_ - 1;
    c.y = std::min(bottom, c.y + n);
    c.pending_wrap = false;
}

void Emulator::cursor_right(int n) {
    Cursor& c = active_->cursor;
    int right = right_edge();
    c.x = std::min(right, c.x + n);
    c.pending_wrap = false;
}

void Emulator::cursor_left(int n) {
    Cursor& c = active_->cursor;
    int left = (lrmm_ && c.x >= left_) ? left_ : 0;
    c.x = std::max(left, c.x - n);
    c.pending_wrap = false;
}

void Emulator::decaln() {
    Screen& sc = *active_;
    top_ = 0;
    bottom_ = rows_ - 1;
    left_ = 0;
    right_ = cols_ - 1;
    for (int y = 0; y < rows_; y++) {
        // Each row is cleared with a default cell, then every column gets an 'E' in style 0; all
        // margins are reset and the cursor goes home.
        sc.grid.clear_row(y, Cell{});
        Cell* r = sc.grid.row(y);
        for (int x = 0; x < cols_; x++) r[x] = Cell{'E', 0, kNarrow, 0};
    }
    sc.cursor.x = 0;
    sc.cursor.y = 0;
    sc.cursor.pending_wrap = false;
}

}  // namespace dera::vt

/*
 * Stores the screen's cells by physical row, with each logical row reached through `map_`, and
 * keeps three things per physical row: flags, an extent, and a `RowExtras` holding the extra
 * codepoints of grapheme clusters. Writers mark how far they write through `row_upto`, `fill` or
 * `row`, and blank clears then touch only cells below the extent. Cluster entries are sorted by
 * column and count only while their cell has kHasExtra; entries left behind by direct writes are
 * dropped lazily. Scrolling rotates `map_` and clears the rows that come in.
 */
#include "vt/grid.h"

#include <algorithm>
#include <cstring>

namespace dera::vt {

namespace {
// A pool with this many unused slots, and more unused than used, is packed.
constexpr uint32_t kPackUnused = 64;
}  // namespace

// Returns the first entry whose x is not below `x`. For entries at x = {2, 5, 9}, find(5) gives
// index 1 and find(10) gives index 3, which is end().
RowExtras::Entry* RowExtras::find(uint16_t x) {
    // A binary search without branches on the comparisons: the columns
    // looked up are as good as random to the branch predictor.
    Entry* base = entries.data();
    size_t n = entries.size();
    // data() of an empty vector is also end(), so callers see "not found".
    if (n == 0) return base;
    while (n > 1) {
        size_t half = n / 2;
        base = base[half].x < x ? base + half : base;
        n -= half;
    }
    return base + (base->x < x ? 1 : 0);
}

void Grid::reset(uint16_t cols, uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
    cells_.assign(size_t(cols) * rows, Cell{});
    map_.resize(rows);
    for (uint32_t i = 0; i < rows; i++) map_[i] = i;
    flags_.assign(rows, 0);
    extras_.clear();
    // clear() before resize() makes every row's extras fresh; resize alone would keep the old ones
    // of rows that survive.
    extras_.resize(rows);
    extent_.assign(rows, 0);
}

std::span<const uint32_t> Grid::extra_slow(int y, int x) const {
    const RowExtras& re = row_extras(y);
    const RowExtras::Entry* e = re.find(uint16_t(x));
    // There is no entry, or the entry belongs to a later column.
    if (e == re.end() || e->x != x) return {};
    return {re.pool.data() + e->off, e->n};
}

void Grid::append_extra(int y, int x, uint32_t cp) {
    RowExtras& re = row_extras(y);
    // Extends the extent to cover column x, because the kHasExtra bit is written into this cell.
    Cell& c = row_upto(y, x + 1)[x];
    RowExtras::Entry* e = re.find(uint16_t(x));
    auto pool_end = uint32_t(re.pool.size());
    if (e == re.end() || e->x != x) {
        // Inserting here keeps `entries` ordered by x. The new cluster starts empty at the end of
        // the pool.
        auto at = e - re.entries.data();
        e = &*re.entries.insert(re.entries.begin() + at,
                                RowExtras::Entry{uint16_t(x), 0, pool_end});
    } else if (!(c.flags & kHasExtra)) {
        // left behind by a cell written over directly: start afresh
        re.unused += e->n;
        *e = RowExtras::Entry{uint16_t(x), 0, pool_end};
    }
    // Codepoints beyond kMaxExtras are silently dropped. The cell's flags are left as they were.
    if (e->n >= kMaxExtras) return;
    if (e->off + e->n != pool_end) {
        // another cluster follows in the pool: this one moves to the end
        re.pool.reserve(re.pool.size() + e->n + 1);
        for (uint32_t i = 0; i < e->n; i++) re.pool.push_back(re.pool[e->off + i]);
        re.unused += e->n;
        e->off = pool_end;
    }
    re.pool.push_back(cp);
    e->n++;
    c.flags |= kHasExtra;
    row_flags(y) |= kRowExtras;
    // Packs only when at least 65 slots are unused and they outnumber the used ones. For example,
    // a pool of 150 with 80 unused becomes 70 slots with contiguous offsets in entry order.
    if (re.unused > kPackUnused && re.unused * 2 > re.pool.size()) {
        std::vector<uint32_t> packed;
        packed.reserve(re.pool.size() - re.unused);
        for (auto& en : re.entries) {
            auto off = uint32_t(packed.size());
            packed.insert(packed.end(), re.pool.begin() + en.off, re.pool.begin() + en.off + en.n);
            en.off = off;
        }
        re.pool = std::move(packed);
        re.unused = 0;
    }
}

void Grid::drop_extra_slow(int y, int x) {
    RowExtras& re = row_extras(y);
    cells_of(y)[x].flags &= uint8_t(~kHasExtra);
    RowExtras::Entry* e = re.find(uint16_t(x));
    if (e != re.end() && e->x == x) {
        re.unused += e->n;
        re.entries.erase(re.entries.begin() + (e - re.entries.data()));
    }
    note_if_empty(y);
}

void Grid::drop_extras(int y, int x0, int x1) {
    // The row flag lets rows that never held extras skip the searches.
    if (!(row_flags(y) & kRowExtras) || x0 >= x1) return;
    RowExtras& re = row_extras(y);
    // The entries from lo up to hi are exactly those with x0 <= x < x1.
    RowExtras::Entry* lo = re.find(uint16_t(x0));
    RowExtras::Entry* hi = re.find(uint16_t(x1));
    Cell* r = cells_of(y);
    for (RowExtras::Entry* e = lo; e != hi; e++) {
        re.unused += e->n;
        r[e->x].flags &= uint8_t(~kHasExtra);
    }
    re.entries.erase(re.entries.begin() + (lo - re.entries.data()),
                     re.entries.begin() + (hi - re.entries.data()));
    note_if_empty(y);
}

void Grid::note_if_empty(int y) {
    RowExtras& re = row_extras(y);
    if (!re.entries.empty()) return;
    re.clear();
    row_flags(y) &= uint8_t(~kRowExtras);
}

void Grid::fill(int y, int x0, int x1, Cell fill) {
    if (x0 >= x1) return;
    drop_extras(y, x0, x1);
    Cell* r = cells_of(y);
    uint16_t& extent = extent_[map_[y]];
    // For a blank fill, only the part below the extent is zeroed. If the fill reaches the extent,
    // the extent falls back to x0: with extent 40, filling [30, 80) zeroes 30..39 and sets the
    // extent to 30.
    if (fill == Cell{}) {
        // Past the extent the cells are blank already.
        if (x0 >= extent) return;
        int end = std::min(x1, int(extent));
        std::memset(static_cast<void*>(r + x0), 0, sizeof(Cell) * size_t(end - x0));
        if (x1 >= extent) extent = uint16_t(x0);
        return;
    }
    std::fill(r + x0, r + x1, fill);
    if (x1 > extent) extent = uint16_t(x1);
}

void Grid::clear_row(int y, Cell fill) {
    // The cell writes below overwrite every kHasExtra flag, so the extras can be dropped
    // wholesale.
    if (row_flags(y) & kRowExtras) row_extras(y).clear();
    Cell* r = cells_of(y);
    uint16_t& extent = extent_[map_[y]];
    if (fill == Cell{}) {
        // the usual blank, as far as the row was written
        std::memset(static_cast<void*>(r), 0, sizeof(Cell) * extent);
        extent = 0;
    } else {
        std::fill(r, r + cols_, fill);
        extent = cols_;
    }
    // This also clears kRowWrapped.
    row_flags(y) = 0;
}

void Grid::shift(int y, int x0, int x1, int by, Cell fill) {
    if (x1 <= x0 || by == 0) return;
    uint16_t& extent = extent_[map_[y]];
    // Everything from x0 on is blank and the fill is blank too.
    if (x0 >= extent && fill == Cell{}) return;  // blanks moved among blanks
    Cell* r = cells_of(y);
    if (row_flags(y) & kRowExtras) {
        // Clusters move with their cells; those pushed out of [x0, x1) go.
        RowExtras& re = row_extras(y);
        RowExtras::Entry* lo = re.find(uint16_t(x0));
        RowExtras::Entry* hi = re.find(uint16_t(x1));
        RowExtras::Entry* out = lo;
        // Entries are compacted in place. Because every kept x moves by the same `by` and stays
        // inside [x0, x1), the order among entries outside the range still holds. Stale entries
        // are dropped here as well.
        for (RowExtras::Entry* e = lo; e != hi; e++) {
            int to = e->x + by;
            if (!(r[e->x].flags & kHasExtra) || to < x0 || to >= x1) {
                re.unused += e->n;
                continue;
            }
            *out = *e;
            out->x = uint16_t(to);
            out++;
        }
        re.entries.erase(re.entries.begin() + (out - re.entries.data()),
                         re.entries.begin() + (hi - re.entries.data()));
        note_if_empty(y);
    }
    int n = x1 - x0;
    if (by > 0) {
        // A shift at least as wide as the range just fills the whole range.
        int k = std::min(by, n);
        std::move_backward(r + x0, r + x1 - k, r + x1);
        std::fill(r + x0, r + x0 + k, fill);
    } else {
        int k = std::min(-by, n);
        std::move(r + x0 + k, r + x1, r + x0);
        std::fill(r + x1 - k, r + x1, fill);
    }
    // Written cells moved right by `by` at most, and fill went into [x0, x1).
    int reach = fill == Cell{} ? std::min(x1, int(extent) + std::max(by, 0)) : x1;
    if (reach > extent) extent = uint16_t(reach);
}

void Grid::rotate_rows(int top, int bottom, int n, Cell fill) {
    int count = bottom - top + 1;
    if (count <= 0 || n == 0) return;
    // Rotating by the whole region or more brings in only new rows.
    if (n >= count || -n >= count) {
        for (int y = top; y <= bottom; y++) clear_row(y, fill);
        return;
    }
    if (n == 1) {
        // The usual line feed at the bottom: one row number moves round.
        uint32_t* m = map_.data() + top;
        uint32_t first = m[0];
        std::memmove(m, m + 1, sizeof(uint32_t) * size_t(count - 1));
        m[count - 1] = first;
        clear_row(bottom, fill);
    } else if (n > 0) {
        // The old rows top..top+n-1 end up last in the region, and they are the ones cleared.
        std::rotate(map_.begin() + top, map_.begin() + top + n, map_.begin() + bottom + 1);
        for (int y = bottom - n + 1; y <= bottom; y++) clear_row(y, fill);
    } else {
        int k = -n;
        // The last k rows move to the top, where they are cleared.
        std::rotate(map_.begin() + top, map_.begin() + bottom + 1 - k, map_.begin() + bottom + 1);
        for (int y = top; y < top + k; y++) clear_row(y, fill);
    }
}

void Grid::copy_span(int dst, int src, int x0, int x1) {
    drop_extras(dst, x0, x1);
    // Cells past the source's extent are blank and stay so in the copy.
    Cell* d = row_upto(dst, std::min(x1, int(extent(src))));
    const Cell* s = view(src);
    for (int x = x0; x < x1; x++) {
        d[x] = s[x];
        // Stripped so that only live source clusters come back, through append_extra. drop_extras
        // has already removed the destination's entries.
        d[x].flags &= uint8_t(~kHasExtra);
    }
    if (!(row_flags(src) & kRowExtras)) return;
    const RowExtras& from = row_extras(src);
    for (const RowExtras::Entry* e = from.find(uint16_t(x0)); e != from.end() && e->x < x1; e++) {
        // Skips entries whose source cell was written over directly.
        if (!(s[e->x].flags & kHasExtra)) continue;
        for (uint32_t i = 0; i < e->n; i++) append_extra(dst, e->x, from.pool[e->off + i]);
    }
}

void Grid::read_row(int y, RowCells& out) const {
    const Cell* r = row(y);
    // The const row() leaves the extent alone. All cols_ cells are copied, blanks included.
    out.cells.assign(r, r + cols_);
    out.extras.clear();
    if (row_flags(y) & kRowExtras) {
        out.extras.resize(cols_);
        const RowExtras& re = row_extras(y);
        for (const RowExtras::Entry& e : re.entries)
            if (r[e.x].flags & kHasExtra)
                out.extras[e.x].assign(re.pool.begin() + e.off, re.pool.begin() + e.off + e.n);
    }
    out.wrapped = wrapped(y);
}

void Grid::write_row(int y, const RowCells& in) {
    // Leaves the extent at 0 and no extras, so row_upto(n) then sets the extent to exactly n.
    clear_row(y, Cell{});
    size_t n = std::min<size_t>(in.cells.size(), cols_);
    Cell* r = row_upto(y, int(n));
    for (size_t x = 0; x < n; x++) {
        r[x] = in.cells[x];
        r[x].flags &= uint8_t(~kHasExtra);
        if (x < in.extras.size())
            for (uint32_t cp : in.extras[x]) append_extra(y, int(x), cp);
    }
    // Restored after clear_row wiped the row flags.
    set_wrapped(y, in.wrapped);
}

size_t Grid::memory() const {
    // The hardcoded sizes are those of the element types: 4 bytes per map entry, 2 per extent and
    // 1 per flag.
    size_t m = cells_.capacity() * sizeof(Cell) + map_.capacity() * 4 + flags_.capacity() +
               extras_.capacity() * sizeof(RowExtras) + extent_.capacity() * 2;
    for (const RowExtras& re : extras_)
        m += re.entries.capacity() * sizeof(RowExtras::Entry) + re.pool.capacity() * 4;
    return m;
}

bool Grid::row_blank(int y) const {
    const Cell* r = row(y);
    // Only cp and style count toward blankness; the wide and flags fields are not checked.
    for (int x = 0; x < extent(y); x++)
        if (r[x].cp != 0 || r[x].style != 0) return false;
    return true;
}

}  // namespace dera::vt

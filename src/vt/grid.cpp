#include "vt/grid.h"

#include <algorithm>
#include <cstring>

namespace dera::vt {

void Grid::reset(uint16_t cols, uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
    cells_.assign(size_t(cols) * rows, Cell{});
    map_.resize(rows);
    for (uint32_t i = 0; i < rows; i++) map_[i] = i;
    flags_.assign(rows, 0);
    extras_.clear();
}

std::span<const uint32_t> Grid::extra(int y, int x) const {
    if (!(row(y)[x].flags & kHasExtra)) return {};
    auto it = extras_.find(key(y, x));
    if (it == extras_.end()) return {};
    return it->second;
}

void Grid::append_extra(int y, int x, uint32_t cp) {
    auto& v = extras_[key(y, x)];
    if (v.size() >= 32) return;  // a cluster this long is garbage; keep it bounded
    v.push_back(cp);
    row(y)[x].flags |= kHasExtra;
    row_flags(y) |= kRowExtras;
}

void Grid::drop_extra(int y, int x) {
    Cell& c = row(y)[x];
    if (c.flags & kHasExtra) {
        extras_.erase(key(y, x));
        c.flags &= uint8_t(~kHasExtra);
    }
}

void Grid::fill(int y, int x0, int x1, Cell fill) {
    Cell* r = row(y);
    if (row_flags(y) & kRowExtras)
        for (int x = x0; x < x1; x++) drop_extra(y, x);
    std::fill(r + x0, r + x1, fill);
}

void Grid::clear_row(int y, Cell fill) {
    if (row_flags(y) & kRowExtras)
        for (int x = 0; x < cols_; x++) drop_extra(y, x);
    Cell* r = row(y);
    if (fill == Cell{})
        std::memset(static_cast<void*>(r), 0, sizeof(Cell) * cols_);  // the usual blank
    else
        std::fill(r, r + cols_, fill);
    row_flags(y) = 0;
}

void Grid::shift(int y, int x0, int x1, int by, Cell fill) {
    if (x1 <= x0 || by == 0) return;
    Cell* r = row(y);
    bool extras = row_flags(y) & kRowExtras;
    std::vector<std::pair<int, std::vector<uint32_t>>> moved;
    if (extras) {
        for (int x = x0; x < x1; x++) {
            if (!(r[x].flags & kHasExtra)) continue;
            auto it = extras_.find(key(y, x));
            if (it != extras_.end()) {
                moved.emplace_back(x + by, std::move(it->second));
                extras_.erase(it);
            }
            r[x].flags &= uint8_t(~kHasExtra);
        }
    }
    int n = x1 - x0;
    if (by > 0) {
        int k = std::min(by, n);
        std::move_backward(r + x0, r + x1 - k, r + x1);
        std::fill(r + x0, r + x0 + k, fill);
    } else {
        int k = std::min(-by, n);
        std::move(r + x0 + k, r + x1, r + x0);
        std::fill(r + x1 - k, r + x1, fill);
    }
    for (auto& [x, v] : moved) {
        if (x < x0 || x >= x1) continue;
        r[x].flags |= kHasExtra;
        extras_[key(y, x)] = std::move(v);
    }
}

void Grid::rotate_rows(int top, int bottom, int n, Cell fill) {
    int count = bottom - top + 1;
    if (count <= 0 || n == 0) return;
    if (n >= count || -n >= count) {
        for (int y = top; y <= bottom; y++) clear_row(y, fill);
        return;
    }
    if (n > 0) {
        std::rotate(map_.begin() + top, map_.begin() + top + n, map_.begin() + bottom + 1);
        for (int y = bottom - n + 1; y <= bottom; y++) clear_row(y, fill);
    } else {
        int k = -n;
        std::rotate(map_.begin() + top, map_.begin() + bottom + 1 - k, map_.begin() + bottom + 1);
        for (int y = top; y < top + k; y++) clear_row(y, fill);
    }
}

void Grid::copy_span(int dst, int src, int x0, int x1) {
    Cell* d = row(dst);
    const Cell* s = row(src);
    for (int x = x0; x < x1; x++) {
        drop_extra(dst, x);
        d[x] = s[x];
        d[x].flags &= uint8_t(~kHasExtra);
        auto e = extra(src, x);
        for (uint32_t cp : e) append_extra(dst, x, cp);
    }
}

void Grid::read_row(int y, RowCells& out) const {
    const Cell* r = row(y);
    out.cells.assign(r, r + cols_);
    out.extras.clear();
    if (row_flags(y) & kRowExtras) {
        out.extras.resize(cols_);
        for (int x = 0; x < cols_; x++) {
            auto e = extra(y, x);
            out.extras[x].assign(e.begin(), e.end());
        }
    }
    out.wrapped = wrapped(y);
}

void Grid::write_row(int y, const RowCells& in) {
    clear_row(y, Cell{});
    Cell* r = row(y);
    size_t n = std::min<size_t>(in.cells.size(), cols_);
    for (size_t x = 0; x < n; x++) {
        r[x] = in.cells[x];
        r[x].flags &= uint8_t(~kHasExtra);
        if (x < in.extras.size())
            for (uint32_t cp : in.extras[x]) append_extra(y, int(x), cp);
    }
    set_wrapped(y, in.wrapped);
}

size_t Grid::memory() const {
    size_t m = cells_.capacity() * sizeof(Cell) + map_.capacity() * 4 + flags_.capacity();
    for (auto& [k, v] : extras_) m += 48 + v.capacity() * 4;
    return m;
}

bool Grid::row_blank(int y) const {
    const Cell* r = row(y);
    for (int x = 0; x < cols_; x++)
        if (r[x].cp != 0 || r[x].style != 0) return false;
    return true;
}

}  // namespace dera::vt

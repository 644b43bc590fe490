// The grid's storage of extra codepoints (grapheme clusters): what each cell
// reads back after the editing operations, and the row flag that lets rows
// without clusters skip that storage.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vt/grid.h"

namespace dera::vt {
namespace {

using Cps = std::vector<uint32_t>;

// Copies the cell's extra codepoints into a vector so that EXPECT_EQ can compare and print them. A
// cell without a cluster gives an empty vector.
Cps extra_of(const Grid& g, int y, int x) {
    auto e = g.extra(y, x);
    return Cps(e.begin(), e.end());
}

// Writes a base letter with the given extra codepoints at (x, y).
void put(Grid& g, int y, int x, uint32_t base, const Cps& extras) {
    // Dropping first removes any cluster already on the cell, so the codepoints appended below are
    // the cell's only extras.
    g.drop_extra(y, x);
    g.row(y)[x] = Cell{base, 0, kNarrow, 0};
    for (uint32_t cp : extras) g.append_extra(y, x, cp);
}

// Reads the per-row kRowExtras bit. The tests below require it to be set whenever the row holds
// any cluster; the first two tests also require it to be clear when the row holds none.
bool row_has_extras_flag(const Grid& g, int y) {
    return g.row_flags(y) & kRowExtras;
}

// Worked example, shift right: the range [1,6) moved by 2 takes b from column 1 to 3 and d from 3
// to 5, and pushes f from 5 to 7, outside the range, so f's cluster is gone. For copy_span(0, 1,
// 1, 4), row 1's columns 1 to 3 replace row 0's: 0x305 lands on column 2, b's and d's clusters go,
// and f's at 5 stays.
TEST(GridExtras, EachOperationKeepsOrDropsTheClustersItShould) {
    struct Case {
        const char* name;
        void (*op)(Grid&);
        // extras expected in row 0 afterwards, by column (others: none)
        std::map<int, Cps> row0;
    };
    // Row 0 starts as a0 b1 c2 d3 e4 f5 with clusters on b, d and f; row 1
    // has one on column 2.
    const Case cases[] = {
        {"untouched", [](Grid&) {}, {{1, {0x301}}, {3, {0x302, 0x303}}, {5, {0x304}}}},
        {"fill drops only the range",
         [](Grid& g) { g.fill(0, 2, 4, Cell{}); },
         {{1, {0x301}}, {5, {0x304}}}},
        {"drop_extra of a cell without extras changes nothing",
         [](Grid& g) { g.drop_extra(0, 2); },
         {{1, {0x301}}, {3, {0x302, 0x303}}, {5, {0x304}}}},
        {"append to a cluster in the middle of the pool",
         [](Grid& g) { g.append_extra(0, 1, 0x308); },
         {{1, {0x301, 0x308}}, {3, {0x302, 0x303}}, {5, {0x304}}}},
        {"shift right moves clusters and drops the one pushed out",
         [](Grid& g) { g.shift(0, 1, 6, 2, Cell{}); },
         {{3, {0x301}}, {5, {0x302, 0x303}}}},
        {"shift left moves clusters and drops the one shifted over",
         [](Grid& g) { g.shift(0, 1, 6, -2, Cell{}); },
         {{1, {0x302, 0x303}}, {3, {0x304}}}},
        {"shift within a range leaves the clusters outside it",
         [](Grid& g) { g.shift(0, 2, 5, 1, Cell{}); },
         {{1, {0x301}}, {4, {0x302, 0x303}}, {5, {0x304}}}},
        {"copy_span brings the source's clusters and drops the target's",
         [](Grid& g) { g.copy_span(0, 1, 1, 4); },
         {{2, {0x305}}, {5, {0x304}}}},
        {"rotation carries clusters with their row",
         [](Grid& g) { g.rotate_rows(0, 2, -1, Cell{}); },
         {}},
        {"rotation brings row 1 up with its cluster",
         [](Grid& g) { g.rotate_rows(0, 2, 1, Cell{}); },
         {{2, {0x305}}}},
        {"clear_row drops all", [](Grid& g) { g.clear_row(0, Cell{}); }, {}},
        {"a cell written over directly starts a new cluster afresh",
         [](Grid& g) {
             // The cell is replaced without drop_extra. The expected {0x30A} shows that the old
             // 0x302 and 0x303 must not resurface in the new cluster.
             g.row(0)[3] = Cell{'x', 0, kNarrow, 0};
             g.append_extra(0, 3, 0x30A);
         },
         {{1, {0x301}}, {3, {0x30A}}, {5, {0x304}}}},
        {"a row written back reads the same",
         [](Grid& g) {
             // read_row captures the cells and their extras. After clear_row, write_row must
             // restore both the cluster contents and each cell's kHasExtra flag.
             RowCells r;
             g.read_row(0, r);
             g.clear_row(0, Cell{});
             g.write_row(0, r);
         },
         {{1, {0x301}}, {3, {0x302, 0x303}}, {5, {0x304}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument is the column count: eight columns, so columns 6 and 7 start blank
        // and are checked too. Each case gets a fresh grid, so no case affects another.
        Grid g(8, 3);
        // Writes a to f plain first; the three put calls below then overwrite b, d and f with
        // clustered cells.
        for (int x = 0; x < 6; x++) put(g, 0, x, uint32_t('a' + x), {});
        put(g, 0, 1, 'b', {0x301});
        put(g, 0, 3, 'd', {0x302, 0x303});
        put(g, 0, 5, 'f', {0x304});
        put(g, 1, 2, 'g', {0x305});
        // For rotate_rows with n = -1, row 0 moves down to row 1 and row 0 comes back blank, hence
        // the empty expectation. With n = 1, row 1 moves up with its cluster on column 2.
        c.op(g);
        for (int x = 0; x < 8; x++) {
            auto it = c.row0.find(x);
            // The cluster contents and the cell's kHasExtra flag must both match the expected map,
            // column by column.
            EXPECT_EQ(extra_of(g, 0, x), it == c.row0.end() ? Cps{} : it->second) << "column " << x;
            EXPECT_EQ(bool(g.row(0)[x].flags & kHasExtra), it != c.row0.end()) << "column " << x;
        }
        // Here the row flag is checked both ways: set exactly when the case expects clusters in
        // row 0.
        EXPECT_EQ(row_has_extras_flag(g, 0), !c.row0.empty());
    }
}

// The flag stays while any cluster remains in the row and goes when the last one leaves. That can
// happen by overwrite, through put's drop_extra, or by being shifted out of the row.
TEST(GridExtras, RowFlagGoesWithTheLastCluster) {
    Grid g(6, 2);
    EXPECT_FALSE(row_has_extras_flag(g, 0));
    put(g, 0, 1, 'a', {0x301});
    put(g, 0, 4, 'b', {0x302});
    EXPECT_TRUE(row_has_extras_flag(g, 0));
    EXPECT_FALSE(row_has_extras_flag(g, 1));
    g.drop_extra(0, 1);
    // Column 4 still holds 0x302, so dropping column 1's cluster must not clear the flag.
    EXPECT_TRUE(row_has_extras_flag(g, 0));
    put(g, 0, 4, 'c', {});  // written over
    EXPECT_FALSE(row_has_extras_flag(g, 0));
    put(g, 0, 5, 'd', {0x303});
    // Shifting [0,6) by 1 moves column 5 to column 6, past the six-column row, so the row's only
    // cluster is dropped.
    g.shift(0, 0, 6, 1, Cell{});  // pushed out of the row
    EXPECT_FALSE(row_has_extras_flag(g, 0));
}

TEST(GridExtras, LongClusterIsCutAtTheLimit) {
    Grid g(4, 1);
    put(g, 0, 0, 'a', {});
    for (uint32_t i = 0; i < Grid::kMaxExtras + 10; i++) g.append_extra(0, 0, 0x300 + i);
    Cps want;
    for (uint32_t i = 0; i < Grid::kMaxExtras; i++) want.push_back(0x300 + i);
    EXPECT_EQ(extra_of(g, 0, 0), want);
}

// Each round rewrites column x and then grows column x+40's cluster by one. Memory at round 200 is
// the baseline after warm-up; the remaining 19800 rounds must stay within twice it, so storage
// cannot grow with the number of rewrites.
TEST(GridExtras, RewritingClustersInPlaceKeepsMemoryBounded) {
    Grid g(80, 2);
    size_t before = 0;
    for (int round = 0; round < 20000; round++) {
        int x = round % 80;
        // a cluster grown one codepoint at a time, its neighbours' after it
        put(g, 0, x, 'a', {0x301});
        g.append_extra(0, (x + 40) % 80, 0x302);
        if (round == 200) before = g.memory();
    }
    EXPECT_LE(g.memory(), before * 2);
    // The last round is 19999, so x = 79. Column 39 was last rewritten at round 19959 (19959 % 80
    // = 39) and then got 0x302 at round 19999, since (79 + 40) % 80 = 39. Column 79 was rewritten
    // last, so it keeps only 0x301.
    EXPECT_EQ(extra_of(g, 0, 39), (Cps{0x301, 0x302}));
    EXPECT_EQ(extra_of(g, 0, 79), (Cps{0x301}));
}

// A plain model of the grid's clusters (a list per cell) driven through the
// same random operations as the grid.
TEST(GridExtras, AgreesWithAPlainModelUnderRandomEditing) {
    constexpr int kCols = 12;
    constexpr int kRows = 5;
    Grid g(kCols, kRows);
    std::vector<std::vector<Cps>> model(kRows, std::vector<Cps>(kCols));
    // The fixed seed makes the 40000 steps the same on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int step = 0; step < 40000; step++) {
        int y = pick(kRows);
        int x0 = pick(kCols);
        // x1 lies in (x0, kCols], so every range holds at least one column; for example, x0 = 11
        // forces x1 = 12.
        int x1 = x0 + 1 + pick(kCols - x0);
        // Cases 0 to 2 make appends three times as likely as any other operation, so clusters
        // often grow up to the limit.
        switch (pick(9)) {
            case 0:
            case 1:
            case 2:
                // The model stops at kMaxExtras as the grid does, while the grid is always asked
                // to append.
                if (model[y][x0].size() < Grid::kMaxExtras)
                    model[y][x0].push_back(uint32_t(0x300 + step % 64));
                g.append_extra(y, x0, uint32_t(0x300 + step % 64));
                break;
            case 3:
                g.drop_extra(y, x0);
                model[y][x0].clear();
                break;
            case 4:
                g.fill(y, x0, x1, Cell{});
                for (int x = x0; x < x1; x++) model[y][x].clear();
                break;
            case 5: {
                // by lies in [-12, 12]. A shift whose size reaches the range width moves every
                // cell out and leaves the range without clusters.
                int by = pick(2 * kCols + 1) - kCols;
                g.shift(y, x0, x1, by, Cell{});
                // Model of shift: cell x moves to x+by only if that stays inside [x0,x1), and
                // targets nothing moved into end empty. For example, with [2,5) and by = 1, column
                // 2 goes to 3 and 3 goes to 4, column 4's cluster is dropped, and column 2 ends
                // empty.
                std::vector<Cps> moved(kCols);
                for (int x = x0; x < x1; x++)
                    if (x + by >= x0 && x + by < x1) moved[size_t(x + by)] = model[y][x];
                for (int x = x0; x < x1; x++) model[y][x] = moved[size_t(x)];
                break;
            }
            case 6: {
                int top = pick(kRows);
                // bottom lies in [top, kRows-1]; the rotated range includes both ends.
                int bottom = top + pick(kRows - top);
                int n = pick(2 * kRows + 1) - kRows;
                g.rotate_rows(top, bottom, n, Cell{});
                int count = bottom - top + 1;
                auto rows = std::vector<std::vector<Cps>>(size_t(count), std::vector<Cps>(kCols));
                // Model of rotate: row top+i goes to top+i-n when that stays in range, so a
                // positive n moves rows up. If |n| reaches count, every row in the range comes
                // back blank; n = 0 leaves the model untouched. For example, top 0, bottom 2, n =
                // 1 gives row 1 to 0, row 2 to 1, and a blank row 2.
                if (n != 0 && n < count && -n < count)
                    for (int i = 0; i < count; i++)
                        if (i - n >= 0 && i - n < count)
                            rows[size_t(i - n)] = model[size_t(top + i)];
                if (n != 0)
                    for (int i = 0; i < count; i++) model[size_t(top + i)] = rows[size_t(i)];
                break;
            }
            case 7: {
                int src = pick(kRows);
                // Copying a row onto itself is skipped.
                if (src == y) break;
                g.copy_span(y, src, x0, x1);
                for (int x = x0; x < x1; x++) model[y][x] = model[src][x];
                break;
            }
            case 8:
                // a cell written over directly, as the terminal does
                g.row(y)[x0] = Cell{'z', 0, kNarrow, 0};
                // Overwriting the cell directly must make its old cluster unreadable without any
                // drop_extra call.
                model[y][x0].clear();
                break;
        }
        for (int yy = 0; yy < kRows; yy++) {
            // Cells from g.extent(yy) to the row's end must equal a default Cell.
            for (int x = g.extent(yy); x < kCols; x++)
                ASSERT_EQ(g.view(yy)[x], Cell{}) << "past the extent at step " << step;
            bool any = false;
            for (int x = 0; x < kCols; x++) {
                ASSERT_EQ(extra_of(g, yy, x), model[yy][x])
                    << "step " << step << " at " << x << "," << yy;
                any |= !model[yy][x].empty();
            }
            // The flag is checked one way only: it must be set when the model holds a cluster,
            // while a set flag on a row without clusters is not failed here.
            if (any) {
                ASSERT_TRUE(row_has_extras_flag(g, yy)) << "step " << step << " row " << yy;
            }
        }
    }
}

}  // namespace
}  // namespace dera::vt

// Scrollback rows: what a row pushed from the grid reads back as, and the
// page's own style table; styles of the screen and of history through the
// screen table's compactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vt/compress.h"
#include "vt/emulator.h"
#include "vt/grid.h"
#include "vt/history.h"
#include "vt/snapshot.h"
#include "vt/style.h"

namespace dera::vt {
namespace {

Style fg(uint8_t r, uint8_t g, uint8_t b) {
    Style s;
    s.fg = Color::rgb(r, g, b);
    return s;
}

uint16_t id_of(StyleTable& t, const Style& s) {
    return uint16_t(t.intern(s));
}

TEST(History, RowKeepsTextWidthExtrasAndStyleOfEveryCell) {
    StyleTable screen;
    uint16_t red = id_of(screen, fg(255, 0, 0));
    Style bold_style;
    bold_style.flags = kBold;
    uint16_t bold = id_of(screen, bold_style);
    Grid g(14, 1);
    Cell* c = g.row(0);
    c[0] = Cell{'a', red, kNarrow, 0};
    c[1] = Cell{'b', red, kNarrow, 0};
    c[2] = Cell{0, red, kNarrow, 0};  // never written, but in a style (an erase)
    c[3] = Cell{'c', 0, kNarrow, 0};
    c[4] = Cell{0xE9, red, kNarrow, 0};  // below U+0100 but not ASCII
    c[5] = Cell{'d', red, kNarrow, 0};
    c[6] = Cell{0x4E2D, bold, kWide, 0};
    c[7] = Cell{0, bold, kSpacerTail, 0};
    c[8] = Cell{'e', bold, kNarrow, 0};
    g.append_extra(0, 8, 0x301);
    c[9] = Cell{'f', bold, kNarrow, 0};
    c[10] = Cell{0x7E, 0, kNarrow, 0};
    // c[11..13] never written: not stored
    g.set_wrapped(0, true);

    History h;
    h.push(g, 0, screen);
    ASSERT_EQ(h.rows(), 1u);
    RowCells out;
    StyleTable into;
    h.read(0, out, &into, 14);
    ASSERT_EQ(out.cells.size(), 11u);
    EXPECT_TRUE(out.wrapped);
    for (size_t x = 0; x < out.cells.size(); x++) {
        SCOPED_TRACE(x);
        EXPECT_EQ(out.cells[x].cp, c[x].cp);
        EXPECT_EQ(out.cells[x].wide, c[x].wide);
        EXPECT_EQ(out.cells[x].flags & kHasExtra, c[x].flags & kHasExtra);
        EXPECT_EQ(into.get(out.cells[x].style), screen.get(c[x].style));
    }
    ASSERT_GT(out.extras.size(), 8u);
    EXPECT_EQ(out.extras[8], std::vector<uint32_t>{0x301});
}

// Runs of plain ASCII cells are taken several cells at a time: a cell that
// is not plain, at any place in a run, must still come back as it was.
// Runs of plain cells are taken eight at a time and the odd cell found
// inside the step; a run in the default style goes by the plain path, of
// any length, and leaves it at the odd cell.
TEST(History, OneOddCellAnywhereInARunOfPlainCellsReadsBack) {
    StyleTable screen;
    uint16_t red = id_of(screen, fg(255, 0, 0));
    uint16_t blue = id_of(screen, fg(0, 0, 255));
    struct Run {
        uint16_t style;
        int cols;
    };
    const Run runs[] = {{red, 27}, {0, 27}, {0, 100}, {red, 100}};
    struct Odd {
        const char* name;
        Cell cell;
        bool wide;
    };
    const Odd odds[] = {
        {"other style", Cell{'x', blue, kNarrow, 0}, false},
        {"default style", Cell{'x', 0, kNarrow, 0}, false},
        {"latin-1", Cell{0xE9, red, kNarrow, 0}, false},
        {"just above ascii", Cell{0x80, red, kNarrow, 0}, false},
        {"wide", Cell{0x4E2D, red, kWide, 0}, true},
    };
    for (const Run& run : runs) {
        const int cols = run.cols;
        for (const Odd& odd : odds) {
            for (int at = 0; at + (odd.wide ? 1 : 0) < cols; at++) {
                SCOPED_TRACE(std::string(odd.name) + " at " + std::to_string(at) + " of " +
                             std::to_string(cols) + " in style " + std::to_string(run.style));
                Grid g(uint16_t(cols), 1);
                Cell* c = g.row(0);
                for (int x = 0; x < cols; x++)
                    c[x] = Cell{uint32_t('a' + x % 26), run.style, kNarrow, 0};
                c[at] = odd.cell;
                if (odd.wide) c[at + 1] = Cell{0, odd.cell.style, kSpacerTail, 0};
                History h;
                h.push(g, 0, screen);
                RowCells out;
                StyleTable into;
                h.read(0, out, &into, uint16_t(cols));
                ASSERT_EQ(out.cells.size(), size_t(cols));
                for (int x = 0; x < cols; x++) {
                    SCOPED_TRACE(x);
                    EXPECT_EQ(out.cells[x].cp, c[x].cp);
                    EXPECT_EQ(out.cells[x].wide, c[x].wide);
                    EXPECT_EQ(into.get(out.cells[x].style), screen.get(c[x].style));
                }
            }
        }
    }
}

TEST(History, PageTableFollowsTheScreenTableAcrossAClearAndHasNoTwins) {
    StyleTable screen;
    Grid g(4, 1);
    History h;
    auto push_one = [&](const Style& s, uint32_t cp) {
        uint16_t id = id_of(screen, s);
        g.clear_row(0, Cell{});
        g.row(0)[0] = Cell{cp, id, kNarrow, 0};
        g.row(0)[1] = Cell{cp, 0, kNarrow, 0};
        h.push(g, 0, screen);
    };
    push_one(fg(1, 2, 3), 'x');
    push_one(fg(4, 5, 6), 'y');
    // The screen's ids change meaning: the same id now names other styles.
    screen.clear();
    push_one(fg(7, 8, 9), 'z');
    push_one(fg(1, 2, 3), 'w');  // already in the page under its old id
    push_one(fg(4, 5, 6), 'v');

    const Style want[] = {fg(1, 2, 3), fg(4, 5, 6), fg(7, 8, 9), fg(1, 2, 3), fg(4, 5, 6)};
    ASSERT_EQ(h.rows(), 5u);
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        RowCells out;
        StyleTable into;
        h.read(i, out, &into, 4);
        ASSERT_EQ(out.cells.size(), 2u);
        EXPECT_EQ(into.get(out.cells[0].style), want[i]);
        EXPECT_TRUE(into.get(out.cells[1].style).is_default());
    }
    size_t k = 0;
    const HistoryPage* page = h.page_of(0, &k);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->styles.size(), 4u);  // the default and three colours, once each
}

TEST(History, PageFilledWithoutLookupsReadsAndPacksBackAcrossACompaction) {
    // Rows of three styles new to the page each; midway the screen table drops
    // some styles and hands their ids to others, then old styles come back.
    StyleTable screen;
    Grid g(6, 1);
    History h;
    std::vector<Style> pushed;  // style of cell 0 of each row, in order
    auto push_row = [&](const Style& a, const Style& b) {
        g.clear_row(0, Cell{});
        Cell* c = g.row(0);
        uint16_t ia = id_of(screen, a), ib = id_of(screen, b);
        c[0] = Cell{'a', ia, kNarrow, 0};
        c[1] = Cell{'b', ib, kNarrow, 0};
        c[2] = Cell{'c', 0, kNarrow, 0};
        c[3] = Cell{'d', ia, kNarrow, 0};
        h.push(g, 0, screen);
        pushed.push_back(a);
    };
    for (uint8_t i = 0; i < 40; i++) push_row(fg(i, 1, 1), fg(i, 2, 2));
    std::vector<int32_t> keep(screen.size(), -1);
    for (size_t id = 1; id < screen.size(); id += 3) keep[id] = 0;
    screen.retain(keep);
    for (uint8_t i = 30; i < 60; i++) push_row(fg(i, 1, 1), fg(i, 2, 2));

    ASSERT_EQ(h.rows(), pushed.size());
    for (size_t i = 0; i < pushed.size(); i++) {
        SCOPED_TRACE(i);
        RowCells out;
        StyleTable into;
        h.read(i, out, &into, 6);
        ASSERT_EQ(out.cells.size(), 4u);
        EXPECT_EQ(into.get(out.cells[0].style), pushed[i]);
        Style b = pushed[i];
        b.fg.g = b.fg.b = 2;
        EXPECT_EQ(into.get(out.cells[1].style), b);
        EXPECT_TRUE(into.get(out.cells[2].style).is_default());
        EXPECT_EQ(into.get(out.cells[3].style), pushed[i]);
    }
    size_t k = 0;
    const HistoryPage* page = h.page_of(0, &k);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(h.pages(), 1u);
    std::set<std::vector<uint8_t>> distinct;
    for (size_t id = 0; id < page->styles.size(); id++) {
        const Style& st = page->styles.get(uint16_t(id));
        auto* b = reinterpret_cast<const uint8_t*>(&st);
        distinct.insert(std::vector<uint8_t>(b, b + sizeof st));
    }
    EXPECT_EQ(distinct.size(), page->styles.size());
    EXPECT_EQ(page->styles.size(), 1u + 2 * 60);
    // A packed page's table is read back style by style and refused with twins.
    HistoryPage back;
    ASSERT_TRUE(unpack_page(pack_page(*page, PageCodec::kLz4), page->row_count(), back));
    EXPECT_EQ(back.styles.size(), page->styles.size());
}

TEST(StyleTable, RetainRenumbersKeptStylesInOrderAndForgetsTheOthers) {
    StyleTable t;
    for (uint8_t i = 1; i <= 10; i++) id_of(t, fg(i, 0, 0));
    std::vector<int32_t> keep(t.size(), -1);
    keep[3] = keep[4] = keep[9] = 0;
    uint64_t before = t.generation();
    t.retain(keep);
    EXPECT_NE(t.generation(), before);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(keep[3], 1);
    EXPECT_EQ(keep[4], 2);
    EXPECT_EQ(keep[9], 3);
    EXPECT_EQ(keep[5], -1);
    EXPECT_EQ(t.intern(fg(3, 0, 0)), 1);
    EXPECT_EQ(t.intern(fg(9, 0, 0)), 3);
    EXPECT_EQ(t.intern(fg(5, 0, 0)), 4);  // dropped: comes back as a new style
    EXPECT_TRUE(t.get(0).is_default());
}

// Lines in a truecolor foreground new on every line, many more than the
// screen's style table holds before it drops the styles the grid no longer
// uses, each ending in one of a few styles that come back across the
// compactions: every cell on the screen and in history keeps its colour, and
// the erase colour of the pen survives the compactions.
TEST(StyleCompaction, ScreenAndHistoryKeepEveryColour) {
    constexpr int kLines = 5000;
    Emulator t(12, 4);
    auto colour = [](int i) { return Color::rgb(uint8_t(i), uint8_t(i >> 8), 7); };
    std::string s = "\x1b[48;5;3m";
    for (int i = 0; i < kLines; i++) {
        Color c = colour(i);
        s += "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b) + "m" + std::to_string(i) + "\x1b[1;3" + std::to_string(i % 8) +
             "m!\x1b[22m\x1b[K\r\n";
    }
    t.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());

    auto check = [&](const RowCells& row, const StyleTable& styles) {
        std::string text;
        for (const Cell& c : row.cells)
            if (c.cp) text += char(c.cp);
        ASSERT_GT(text.size(), 1u);
        ASSERT_EQ(text.back(), '!');
        int line = std::stoi(text);
        for (size_t x = 0; x < row.cells.size(); x++) {
            SCOPED_TRACE(x);
            const Style& st = styles.get(row.cells[x].style);
            EXPECT_EQ(st.bg, Color::palette(3));
            if (x + 1 < text.size()) {
                EXPECT_EQ(st.fg, colour(line)) << line;
                EXPECT_EQ(st.flags, 0) << line;
            } else if (x + 1 == text.size()) {
                EXPECT_EQ(st.fg, Color::palette(uint8_t(line % 8))) << line;
                EXPECT_EQ(st.flags, kBold) << line;
            }
        }
    };
    const Screen& sc = t.primary();
    ASSERT_EQ(sc.history.rows(), size_t(kLines - 3));
    for (size_t i = 0; i < sc.history.rows(); i++) {
        SCOPED_TRACE(i);
        RowCells row;
        StyleTable into;
        sc.history.read(i, row, &into, 12);
        check(row, into);
    }
    for (int y = 0; y < 3; y++) {
        SCOPED_TRACE(y);
        RowCells row;
        sc.grid.read_row(y, row);
        check(row, sc.styles);
    }
    EXPECT_LT(sc.styles.size(), size_t(1024));
}

std::vector<uint8_t> snapshot_of(const Emulator& t) {
    MallocBytes b = SnapshotCodec::encode(t);
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

// Takes every row of both screens as written to its end, as the grid did
// before rows kept their extent.
void touch_every_row(Emulator& t) {
    for (Screen* sc : {&t.primary(), &t.alternate()})
        for (int y = 0; y < sc->grid.rows(); y++) sc->grid.row(y);
}

// Rows keep their extent (the cells past it are blank), and clearing,
// erasing and pushing into history look only that far; a plain row
// goes into history by its own path. A terminal fed random editing (partly
// written rows in colours, erases with and without a background, inserts,
// deletes, wide and combining glyphs, margins, both screens, reflows wider
// and narrower) must end exactly like one whose rows are all taken as
// written to the end after every write: the same snapshot bytes (screens,
// history pages, styles, wrap flags), also after a snapshot round trip.
TEST(RowExtent, TerminalEndsAsIfEveryRowWereWrittenToTheEnd) {
    const std::vector<std::string> pieces = {
        "ab",
        "0123456789",
        std::string(30, 'w'),
        "\x1b[31m",
        "\x1b[44m",
        "\x1b[38;2;1;2;3m",
        "\x1b[1;4m",
        "\x1b[0m",
        "\x1b[49m",
        "\r\n",
        "\r\n",
        "\r\n",
        "\r\n",
        "\r",
        "\n",
        "\x1b[K",
        "\x1b[1K",
        "\x1b[2K",
        "\r\x1b[K",
        "\x1b[3X",
        "\x1b[2@",
        "\x1b[2P",
        "\x1b[L",
        "\x1b[M",
        "\x1b[J",
        "\x1b[1J",
        "\x1b[2J",
        "\x1b[50G",
        "\x1b[70G",
        "\x1b[3;7H",
        "\x1b[H",
        "\t",
        "\xe4\xb8\xad",                  // a wide glyph
        "e\xcc\x81",                     // a combining mark
        "\xf0\x9f\x91\x8d\xef\xb8\x8f",  // emoji with VS16
        "\x1b[2b",
        "\x1b[S",
        "\x1b[T",
        "\x1b[2;4r",
        "\x1b[r",
        "\x1b[?69h\x1b[5;30s",
        "\x1b[?69l",
        "\x1b#8",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[1\"q",
        "\x1b[0\"q",
        "\x1b[?2K",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b[?2027h",
        "\x1bM",
        "\x1b"
        "D",
        "\x1b"
        "E",
        // back to one screen-wide scrolling region on the primary screen
        "\x1b[r\x1b[?69l\x1b[?1049l",
        "\x1b[r\x1b[?69l\x1b[?1049l",
        "\x1b[r\x1b[?69l\x1b[?1049l",
    };
    constexpr uint16_t kCols = 80;
    Emulator a(kCols, 6), b(kCols, 6);
    // a budget the stream exceeds, so that the oldest rows are dropped too
    a.set_scrollback_max(8000);
    b.set_scrollback_max(8000);
    std::mt19937 rng(11);
    const std::pair<uint16_t, uint16_t> sizes[] = {{120, 7}, {30, 5}, {kCols, 6}, {9, 4}};
    size_t most = 0;  // history bytes
    for (int step = 0; step < 20000; step++) {
        const std::string& p = pieces[rng() % pieces.size()];
        a.write(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        b.write(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        touch_every_row(b);
        most = std::max(most, a.primary().history.bytes());
        if (step % 4000 == 3999) {
            auto [cols, rows] = sizes[(step / 4000) % 4];
            a.resize(cols, rows, 0, 0);
            b.resize(cols, rows, 0, 0);
            touch_every_row(b);
        }
        if (step % 500 == 0) {
            ASSERT_EQ(snapshot_of(a), snapshot_of(b)) << "step " << step;
        }
    }
    EXPECT_GT(most, 7000u);
    std::vector<uint8_t> snap = snapshot_of(a);
    ASSERT_EQ(snap, snapshot_of(b));
    uint16_t cols = 0, rows = 0;
    ASSERT_TRUE(SnapshotCodec::check(snap, &cols, &rows));
    Emulator c(cols, rows);
    ASSERT_TRUE(SnapshotCodec::decode(snap, c));
    EXPECT_EQ(snapshot_of(c), snap);
    for (auto [w, h] : {std::pair<uint16_t, uint16_t>{100, 6}, {13, 6}}) {
        a.resize(w, h, 0, 0);
        b.resize(w, h, 0, 0);
        c.resize(w, h, 0, 0);
        touch_every_row(b);
        EXPECT_EQ(snapshot_of(a), snapshot_of(b)) << w;
        EXPECT_EQ(snapshot_of(c), snapshot_of(a)) << w;
    }
}

}  // namespace
}  // namespace dera::vt

// Scrollback rows: what a row pushed from the grid reads back as, and the
// page's own style table.
#include <gtest/gtest.h>

#include "vt/grid.h"
#include "vt/history.h"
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

}  // namespace
}  // namespace dera::vt

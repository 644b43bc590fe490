// The glyph table: cells per codepoint as utf8proc gives them (with the
// engine's exceptions), and the starter shortcut of grapheme clustering
// agreeing with utf8proc's own rules.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <array>
#include <vector>

#include "vt/glyph_width.h"

namespace dera::vt {
namespace {

int cells(uint32_t cp) {
    return glyph_table().get(cp) & kGlyphCells;
}

int starter(uint32_t cp) {
    return (glyph_table().get(cp) & kGlyphStarterMask) >> kGlyphStarterShift;
}

TEST(GlyphTable, CellsOfKnownCodepoints) {
    struct Case {
        uint32_t cp;
        int cells;
        const char* what;
    };
    const Case cases[] = {
        {'a', 1, "ASCII"},
        {0xE9, 1, "Latin-1 letter"},
        {0x4E2D, 2, "CJK ideograph"},
        {0x3042, 2, "hiragana"},
        {0xAC00, 2, "Hangul syllable"},
        {0xFF21, 2, "fullwidth Latin"},
        {0x1F600, 2, "emoji"},
        {0x1F1FA, 2, "regional indicator (an exception: drawn as emoji)"},
        {0x20000, 2, "CJK extension B, past the table"},
        {0x0301, 0, "combining mark joins"},
        {0x200D, 0, "zero width joiner joins"},
        {0x200B, 0, "zero width space joins"},
        {0xFE0F, 0, "variation selector 16 joins"},
        {0xFE0E, 0, "variation selector 15 joins"},
        {0x1160, 0, "Hangul medial vowel (an exception: joins its syllable)"},
        {0x11A8, 0, "Hangul final consonant (exception)"},
        {0xD7B0, 0, "Hangul extended medial vowel (exception)"},
        {0xD7FB, 0, "Hangul extended final consonant (exception)"},
        {0xE0001, 0, "language tag joins, past the table"},
        {0x0378, 1, "unassigned takes a cell"},
        {0xE000, 1, "private use takes a cell"},
        {0xF0000, 1, "private use plane takes a cell"},
        {0x0085, 1, "C1 control code point takes a cell"},
        {0x00AD, 1, "soft hyphen"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cells(c.cp), c.cells) << c.what << " U+" << std::hex << c.cp;
}

TEST(GlyphTable, CellsAgreeWithUtf8procEverywhere) {
    auto exception = [](uint32_t cp) {
        return (cp >= 0x1160 && cp <= 0x11FF) || (cp >= 0xD7B0 && cp <= 0xD7FF) ||
               (cp >= 0x1F1E6 && cp <= 0x1F1FF);
    };
    int checked = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // never decoded
        // the table against the rules it was built from
        if (cp < GlyphTable::kLimit) {
            ASSERT_EQ(cells(cp), glyph_cells_of(cp)) << std::hex << cp;
        }
        if (exception(cp)) continue;
        int w = utf8proc_charwidth(utf8proc_int32_t(cp));
        if (w >= 1) {
            ASSERT_EQ(cells(cp), w > 2 ? 2 : w) << std::hex << cp;
            checked++;
        } else {
            auto cat = utf8proc_get_property(utf8proc_int32_t(cp))->category;
            bool own_cell = cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_CO ||
                            cat == UTF8PROC_CATEGORY_CC;
            ASSERT_EQ(cells(cp), own_cell ? 1 : 0) << std::hex << cp;
        }
    }
    EXPECT_GT(checked, 100000);
    // CJK and the like are held once, not per block
    EXPECT_LT(glyph_table().blocks(), 300u);
}

// The terminal skips utf8proc when a starter follows a starter; utf8proc
// must break there, whatever the starters, and leave the state the table
// says for the new one.
TEST(GlyphTable, StarterAfterStarterAlwaysBreaksAsUtf8procSays) {
    const GlyphTable& t = glyph_table();
    // a few starters of each kind (state 0 with one of them before is also
    // how the terminal goes on after ASCII)
    std::array<std::vector<uint32_t>, GlyphTable::kStarterKinds + 1> before;
    std::vector<uint32_t> starters;
    for (uint32_t cp = 0; cp < GlyphTable::kLimit; cp++) {
        int k = starter(cp);
        if (k == 0) continue;
        starters.push_back(cp);
        if (before[size_t(k)].size() < 3 || cp % 9973 == 0) before[size_t(k)].push_back(cp);
    }
    ASSERT_GT(starters.size(), 50000u);
    for (int k = 1; k <= GlyphTable::kStarterKinds; k++)
        ASSERT_FALSE(before[size_t(k)].empty()) << k;
    for (uint32_t cp : starters) {
        utf8proc_int32_t state = 0;
        utf8proc_grapheme_break_stateful(0, utf8proc_int32_t(cp), &state);
        ASSERT_EQ(state, t.starter_state(starter(cp))) << std::hex << cp;
        for (int k = 1; k <= GlyphTable::kStarterKinds; k++) {
            for (uint32_t prev : before[size_t(k)]) {
                utf8proc_int32_t s = t.starter_state(k);
                ASSERT_TRUE(utf8proc_grapheme_break_stateful(utf8proc_int32_t(prev),
                                                             utf8proc_int32_t(cp), &s))
                    << std::hex << prev << " " << cp;
                s = 0;
                ASSERT_TRUE(utf8proc_grapheme_break_stateful(utf8proc_int32_t(prev),
                                                             utf8proc_int32_t(cp), &s))
                    << std::hex << prev << " " << cp << " from no state";
            }
        }
    }
}

TEST(GlyphTable, WhatMayExtendAClusterIsNoStarter) {
    for (uint32_t cp : {0x0301u, 0x200Du, 0xFE0Fu, 0x1F3FBu, 0x1F1E6u, 0x1100u, 0x1160u, 0x11A8u,
                        0x0600u, 0x0903u, 0x20000u, 0xE0020u})
        EXPECT_EQ(starter(cp), 0) << std::hex << cp;
    for (uint32_t cp : {uint32_t('a'), 0x4E2Du, 0xAC00u, 0xAC01u, 0x1F600u, 0x00A9u})
        EXPECT_NE(starter(cp), 0) << std::hex << cp;
}

}  // namespace
}  // namespace dera::vt

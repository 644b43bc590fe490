#include "vt/glyph_width.h"

#include <utf8proc.h>

#include <map>

namespace dera::vt {

namespace {

// The starter kind of a grapheme break class (0: not a starter).
int starter_kind(int boundclass) {
    switch (boundclass) {
        case UTF8PROC_BOUNDCLASS_OTHER:
            return 1;
        case UTF8PROC_BOUNDCLASS_LV:
            return 2;
        case UTF8PROC_BOUNDCLASS_LVT:
            return 3;
        case UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC:
            return 4;
        default:
            return 0;
    }
}

// utf8proc's clustering state after cp begins a cluster.
int32_t state_after(uint32_t cp) {
    utf8proc_int32_t state = 0;
    utf8proc_grapheme_break_stateful(0, utf8proc_int32_t(cp), &state);
    return state;
}

}  // namespace

int glyph_cells_of(uint32_t cp) {
    auto c = utf8proc_int32_t(cp);
    int width = utf8proc_charwidth(c);
    // Hangul medial vowels and final consonants join their syllable.
    if ((cp >= 0x1160 && cp <= 0x11FF) || (cp >= 0xD7B0 && cp <= 0xD7FF)) width = 0;
    // Regional indicators are drawn as emoji, two cells wide.
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) width = 2;
    if (width <= 0) {
        // Unassigned and private-use codepoints take a cell; marks and
        // format characters join the previous cell.
        auto category = utf8proc_get_property(c)->category;
        return category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_CO ||
                       category == UTF8PROC_CATEGORY_CC
                   ? 1
                   : 0;
    }
    return width > 2 ? 2 : width;
}

GlyphTable::GlyphTable() {
    // The state of each starter kind is the one its first codepoint leaves.
    std::array<uint32_t, kStarterKinds + 1> first{};
    int found = 0;
    for (uint32_t cp = 0; cp < kLimit && found < kStarterKinds; cp++) {
        int kind = starter_kind(utf8proc_get_property(utf8proc_int32_t(cp))->boundclass);
        if (kind && !first[size_t(kind)]) {
            first[size_t(kind)] = cp;
            starter_states_[size_t(kind)] = state_after(cp);
            found++;
        }
    }
    // Starters are used only if utf8proc agrees that one never extends a
    // cluster begun by another.
    bool use_starters = found == kStarterKinds;
    for (int a = 1; a <= kStarterKinds && use_starters; a++) {
        for (int b = 1; b <= kStarterKinds; b++) {
            utf8proc_int32_t state = starter_states_[size_t(a)];
            use_starters &= bool(utf8proc_grapheme_break_stateful(
                utf8proc_int32_t(first[size_t(a)]), utf8proc_int32_t(first[size_t(b)]), &state));
        }
    }
    if (!use_starters) starter_states_.fill(-1);  // a state utf8proc never uses
    auto glyph_class = [&](uint32_t cp) {
        int kind = 0;
        if (use_starters) {
            kind = starter_kind(utf8proc_get_property(utf8proc_int32_t(cp))->boundclass);
            // utf8proc may know more of a codepoint than its break class
            if (kind && state_after(cp) != starter_states_[size_t(kind)]) kind = 0;
        }
        return uint8_t(glyph_cells_of(cp) | kind << kGlyphStarterShift);
    };
    // Blocks that read the same (all of CJK, say) are kept once.
    std::map<std::vector<uint8_t>, uint16_t> seen;
    std::vector<uint8_t> block(256);
    for (uint32_t b = 0; b < (kLimit >> 8); b++) {
        for (uint32_t i = 0; i < 256; i++) block[i] = glyph_class(b << 8 | i);
        auto [it, fresh] = seen.emplace(block, uint16_t(blocks_.size() >> 8));
        if (fresh) blocks_.insert(blocks_.end(), block.begin(), block.end());
        index_[b] = it->second;
    }
    blocks_.shrink_to_fit();
}

const GlyphTable& glyph_table() {
    static const GlyphTable table;
    return table;
}

}  // namespace dera::vt

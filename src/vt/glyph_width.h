// How the screen places a codepoint: in one or two new cells, or joined to
// the glyph before it (marks, format characters, Hangul vowels and finals),
// and whether it surely starts a new grapheme cluster. Widths are utf8proc's
// with the engine's own exceptions; codepoints below GlyphTable::kLimit are
// answered from a table built once from utf8proc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dera::vt {

// A codepoint's glyph class: the cells it takes (0: it joins the glyph
// before) and its starter kind. Starters are the codepoints whose grapheme
// break class is Other (letters, CJK, most symbols), a Hangul LV or LVT
// syllable, or Extended_Pictographic: a starter right after another never
// extends its cluster, so no grapheme rule needs to be asked there.
enum GlyphClass : uint8_t {
    kGlyphCells = 3,  // mask of the cell count
    kGlyphStarterShift = 2,
    kGlyphStarterMask = 7 << kGlyphStarterShift,  // kind, 0 when not a starter
};

// Cells a codepoint takes by the engine's rules (0: it joins), asking utf8proc.
int glyph_cells_of(uint32_t cp);

class GlyphTable {
  public:
    static constexpr uint32_t kLimit = 0x20000;  // the BMP and the SMP
    static constexpr int kStarterKinds = 4;

    GlyphTable();
    uint8_t get(uint32_t cp) const {
        if (cp >= kLimit) return uint8_t(glyph_cells_of(cp));  // not taken as starters
        return blocks_[size_t(index_[cp >> 8]) << 8 | (cp & 0xFF)];
    }
    // utf8proc's grapheme clustering state once a starter of this kind
    // (1 to kStarterKinds) has begun a cluster.
    int32_t starter_state(int kind) const { return starter_states_[size_t(kind)]; }
    // Whether the clustering state is the one a starter leaves.
    bool after_starter(int32_t state) const {
        bool hit = false;
        for (int k = 1; k <= kStarterKinds; k++) hit |= state == starter_states_[size_t(k)];
        return hit;
    }
    // Distinct blocks of 256 codepoints held.
    size_t blocks() const { return blocks_.size() >> 8; }

  private:
    uint16_t index_[kLimit >> 8];
    std::vector<uint8_t> blocks_;
    std::array<int32_t, kStarterKinds + 1> starter_states_{};
};

// Built on first use.
const GlyphTable& glyph_table();

}  // namespace dera::vt

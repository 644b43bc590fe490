// Cell styles and the tables that intern them into small ids.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace dera::vt {

// A colour as a cell refers to it: the terminal default, a palette index or RGB.
struct Color {
    enum Kind : uint8_t { kDefault = 0, kPalette = 1, kRgb = 2 };
    uint8_t kind = kDefault;
    uint8_t r = 0;  // palette index for kPalette
    uint8_t g = 0;
    uint8_t b = 0;

    static Color palette(uint8_t index) { return Color{kPalette, index, 0, 0}; }
    static Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{kRgb, r, g, b}; }
    bool operator==(const Color& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
static_assert(sizeof(Color) == 4);

enum StyleFlag : uint16_t {
    kBold = 1 << 0,
    kFaint = 1 << 1,
    kItalic = 1 << 2,
    kBlink = 1 << 3,
    kInverse = 1 << 4,
    kInvisible = 1 << 5,
    kStrikethrough = 1 << 6,
    kOverline = 1 << 7,
    kProtected = 1 << 8,  // DECSCA: immune to selective erase
};

enum class Underline : uint8_t { kNone, kSingle, kDouble, kCurly, kDotted, kDashed };

// Everything a cell carries besides its text. The hyperlink id (0 = none) is
// part of the style so that one small id per cell says it all.
struct Style {
    Color fg;
    Color bg;
    Color ul;
    uint16_t flags = 0;
    Underline underline = Underline::kNone;
    uint8_t pad = 0;
    uint16_t link = 0;
    uint16_t pad2 = 0;

    // Every byte is a named member (no padding), so comparing the bytes is
    // comparing the members, in a few instructions instead of one per field.
    bool operator==(const Style& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
    bool is_default() const { return *this == Style{}; }
};
static_assert(sizeof(Style) == 20 && std::has_unique_object_representations_v<Style>);

struct StyleHash {
    size_t operator()(const Style& s) const noexcept {
        uint64_t a, b;
        uint32_t c;
        std::memcpy(&a, &s, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 8);
        std::memcpy(&c, reinterpret_cast<const char*>(&s) + 16, 4);
        // Three independent multiplies (no chain between them); the high
        // half, where every input bit has an effect, is folded into the low
        // bits that tables mask with.
        uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b * 0xC2B2AE3D27D4EB4FULL ^
                     (c + 0x165667B19E3779F9ULL) * 0x94D049BB133111EBULL;
        return static_cast<size_t>(h ^ (h >> 32) ^ (h >> 47));
    }
};

// Interns styles into ids; id 0 is always the default style. The index is
// an open-addressing table of ids (2 bytes a slot), so interning allocates
// only when the table grows.
class StyleTable {
  public:
    StyleTable() { clear(); }
    // Copies get their own generation: they may intern different styles
    // under the same new ids.
    StyleTable(const StyleTable& o) : styles_(o.styles_), slots_(o.slots_) {}
    StyleTable(StyleTable&& o) noexcept
        : styles_(std::move(o.styles_)), slots_(std::move(o.slots_)) {}
    StyleTable& operator=(const StyleTable& o) {
        styles_ = o.styles_;
        slots_ = o.slots_;
        generation_ = next_generation();
        return *this;
    }
    StyleTable& operator=(StyleTable&& o) noexcept {
        styles_ = std::move(o.styles_);
        slots_ = std::move(o.slots_);
        generation_ = next_generation();
        return *this;
    }

    void clear() {
        styles_.assign(1, Style{});
        slots_.clear();
        generation_ = next_generation();
    }
    // Changes whenever existing ids may change meaning (clear, assignment), so
    // that caches of ids can tell they are stale. Adding styles keeps it.
    uint64_t generation() const { return generation_; }

    // Makes room for `n` styles, so that adding up to that many does not move
    // the styles and, unless `with_index` is false, interning them does not
    // rebuild the index.
    void reserve(size_t n, bool with_index = true) {
        styles_.reserve(n);
        if (with_index && slots_.size() < 2 * n + 2) rebuild_index(n);
    }

    // Returns the id of `s`, adding it when new. Returns -1 when the table is full.
    int32_t intern(const Style& s) { return intern(s, StyleHash{}(s)); }
    // The same with StyleHash{}(s) already at hand.
    int32_t intern(const Style& s, size_t hash) {
        if (slots_.size() < 2 * styles_.size() + 2) rebuild_index(styles_.size() + 1);
        size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            uint16_t slot = slots_[i];
            if (slot == 0) {
                if (styles_.size() >= kMaxStyles) return -1;
                auto id = static_cast<uint16_t>(styles_.size());
                styles_.push_back(s);
                slots_[i] = uint16_t(id + 1);
                return id;
            }
            if (styles_[slot - 1u] == s) return slot - 1;
        }
    }
    // Adds `s`, which the caller knows is not in the table yet, and returns
    // its id (-1 when the table is full). A table without an index is not
    // given one: a table that is only added to and read by id never needs it,
    // and intern() builds it from the styles when first called.
    int32_t add_new(const Style& s) {
        if (!slots_.empty()) return intern(s);
        if (styles_.size() >= kMaxStyles) return -1;
        styles_.push_back(s);
        return int32_t(styles_.size() - 1);
    }
    // Keeps the default style and the styles whose entry in `map` is not
    // negative, in their order, in the memory they already have; map[id]
    // becomes the new id of each kept style. Ids change meaning, so the
    // generation moves.
    void retain(std::vector<int32_t>& map) {
        size_t n = 0;
        for (size_t id = 0; id < styles_.size(); id++) {
            if (id != 0 && (id >= map.size() || map[id] < 0)) continue;
            styles_[n] = styles_[id];
            if (id < map.size()) map[id] = int32_t(n);
            n++;
        }
        styles_.resize(n);
        // Sized for what the table held, which it is likely to grow back to.
        if (!slots_.empty()) rebuild_index(std::max(n, slots_.size() / 2 - 1));
        generation_ = next_generation();
    }
    const Style& get(uint16_t id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
    size_t size() const { return styles_.size(); }
    size_t memory() const { return styles_.capacity() * sizeof(Style) + slots_.capacity() * 2; }
    // Drops the lookup index of a table that will not grow any more; ids stay
    // readable with get(), and intern() builds the index again if needed.
    // Spare room of up to an eighth is kept rather than copied away.
    void seal() {
        std::vector<uint16_t>().swap(slots_);
        if (styles_.capacity() - styles_.size() > styles_.size() / 8) styles_.shrink_to_fit();
    }

    static constexpr size_t kMaxStyles = 65535;

  private:
    // Sizes the index for at least `n` styles at half load and fills it.
    void rebuild_index(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n + 2) cap *= 2;
        slots_.assign(cap, 0);
        size_t mask = cap - 1;
        for (size_t id = 0; id < styles_.size(); id++) {
            size_t i = StyleHash{}(styles_[id]) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = uint16_t(id + 1);
        }
    }

    static uint64_t next_generation() {
        static std::atomic<uint64_t> counter{1};
        return counter.fetch_add(1, std::memory_order_relaxed);
    }

    std::vector<Style> styles_;
    std::vector<uint16_t> slots_;  // id + 1, 0 = empty
    uint64_t generation_ = next_generation();
};

}  // namespace dera::vt

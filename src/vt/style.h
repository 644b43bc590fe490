// Cell styles and the tables that intern them into small ids.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>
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
    bool operator==(const Color&) const = default;
};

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

    bool operator==(const Style&) const = default;
    bool is_default() const { return *this == Style{}; }
};
static_assert(sizeof(Style) == 20);

struct StyleHash {
    size_t operator()(const Style& s) const noexcept {
        uint64_t a, b;
        uint32_t c;
        std::memcpy(&a, &s, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 8);
        std::memcpy(&c, reinterpret_cast<const char*>(&s) + 16, 4);
        uint64_t h = a * 0x9E3779B97F4A7C15ULL;
        h ^= (b + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2)) * 0xC2B2AE3D27D4EB4FULL;
        h ^= (c + 0x165667B19E3779F9ULL + (h << 6) + (h >> 2));
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// Interns styles into ids; id 0 is always the default style.
class StyleTable {
  public:
    StyleTable() { clear(); }

    void clear() {
        styles_.assign(1, Style{});
        ids_.clear();
        ids_.emplace(Style{}, 0);
    }
    // Returns the id of `s`, adding it when new. Returns -1 when the table is full.
    int32_t intern(const Style& s) {
        auto it = ids_.find(s);
        if (it != ids_.end()) return it->second;
        if (styles_.size() >= kMaxStyles) return -1;
        auto id = static_cast<uint16_t>(styles_.size());
        styles_.push_back(s);
        ids_.emplace(s, id);
        return id;
    }
    const Style& get(uint16_t id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
    size_t size() const { return styles_.size(); }
    size_t memory() const { return styles_.capacity() * sizeof(Style) + ids_.size() * 48; }
    // Drops the lookup map; ids stay readable with get() but intern() must not
    // be called again until rebuild_index().
    void seal() { std::unordered_map<Style, uint16_t, StyleHash>().swap(ids_); }

    static constexpr size_t kMaxStyles = 65535;

  private:
    std::vector<Style> styles_;
    std::unordered_map<Style, uint16_t, StyleHash> ids_;
};

}  // namespace dera::vt

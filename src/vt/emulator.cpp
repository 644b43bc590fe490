// The emulator's construction, its options and the way its answers reach
// the program.
#include "vt/emulator.h"

#include <algorithm>

namespace dera::vt {

// ---- construction ------------------------------------------------------------------

void Emulator::default_palette(GhosttyColorRgb out[256]) {
    static constexpr uint8_t kBase[16][3] = {
        {0x1d, 0x1f, 0x21}, {0xcc, 0x66, 0x66}, {0xb5, 0xbd, 0x68}, {0xf0, 0xc6, 0x74},
        {0x81, 0xa2, 0xbe}, {0xb2, 0x94, 0xbb}, {0x8a, 0xbe, 0xb7}, {0xc5, 0xc8, 0xc6},
        {0x66, 0x66, 0x66}, {0xd5, 0x4e, 0x53}, {0xb9, 0xca, 0x4a}, {0xe7, 0xc5, 0x47},
        {0x7a, 0xa6, 0xda}, {0xc3, 0x97, 0xd8}, {0x70, 0xc0, 0xb1}, {0xea, 0xea, 0xea},
    };
    for (int i = 0; i < 16; i++) out[i] = GhosttyColorRgb{kBase[i][0], kBase[i][1], kBase[i][2]};
    // The six levels of each axis of the 6x6x6 colour cube that fills entries 16 to 231.
    static constexpr uint8_t kCube[6] = {0, 95, 135, 175, 215, 255};
    // For cube index i, red is level i/36, green is (i/6)%6 and blue is i%6; i = 215 gives levels
    // 5,5,5, so out[231] is 255,255,255.
    for (int i = 0; i < 216; i++)
        out[16 + i] = GhosttyColorRgb{kCube[i / 36], kCube[(i / 6) % 6], kCube[i % 6]};
    // The grey ramp, entries 232 to 255, runs from 8 up to 238 in steps of 10.
    for (int i = 0; i < 24; i++) {
        auto v = uint8_t(8 + 10 * i);
        out[232 + i] = GhosttyColorRgb{v, v, v};
    }
}

Emulator::Emulator(uint16_t cols, uint16_t rows)
    : parser_(*this),
      cols_(cols),
      rows_(rows),
      primary_(cols, rows, false),
      alternate_(cols, rows, true),
      active_(&primary_) {
    // Scroll margins start at the full screen, for example rows = 24 gives top 0 and bottom 23.
    top_ = 0;
    bottom_ = rows - 1;
    left_ = 0;
    right_ = cols - 1;
    reset_tabs();
    default_palette(palette_default_.data());
    palette_ = palette_default_;
    fg_default_ = fg_ = GhosttyColorRgb{0xff, 0xff, 0xff};
    bg_default_ = bg_ = GhosttyColorRgb{0, 0, 0};
    // Only autowrap and cursor visibility start with a default of true; the current modes begin as
    // a copy of these defaults.
    dec_defaults_[uint16_t(DecMode::kAutowrap)] = true;
    dec_defaults_[uint16_t(DecMode::kCursorVisible)] = true;
    dec_modes_ = dec_defaults_;
}

void Emulator::write(const uint8_t* data, size_t len) {
    // An empty write leaves change_counter_ unchanged, so it does not count as a change.
    if (len == 0) return;
    change_counter_++;
    parser_.feed(data, len);
}

void Emulator::reply(std::string_view bytes) {
    // Nothing is sent when no write_pty callback is registered or the reply is empty.
    if (cb.write_pty && !bytes.empty())
        cb.write_pty(cb.self, cb.userdata, reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size());
}

// ---- options -------------------------------------------------------------------------

void Emulator::set_scrollback_max(uint64_t bytes) {
    // Only the primary screen's history takes the limit; the alternate screen's history is set to
    // 0 when it is built.
    primary_.history.set_max_bytes(bytes);
    change_counter_++;
}

void Emulator::set_mode_default(uint16_t mode, bool value) {
    dec_defaults_[mode] = value;
    // The new default also applies at once through set_dec_mode.
    set_dec_mode(mode, value);
}

void Emulator::set_color(int which, const GhosttyColorRgb* rgb) {
    switch (which) {
        case 0:
            // Both the current colour and its default are replaced; a null rgb brings back the
            // built-in colour.
            fg_default_ = fg_ = rgb ? *rgb : GhosttyColorRgb{0xff, 0xff, 0xff};
            break;
        case 1:
            bg_default_ = bg_ = rgb ? *rgb : GhosttyColorRgb{0, 0, 0};
            break;
        default:
            // Any `which` other than 0 or 1 sets the cursor colour; a null rgb marks it unset
            // instead of storing a colour.
            cursor_default_set_ = cursor_color_set_ = rgb != nullptr;
            cursor_default_ = cursor_color_ = rgb ? *rgb : GhosttyColorRgb{};
            break;
    }
}

void Emulator::set_palette(const GhosttyColorRgb* palette) {
    if (palette)
        std::copy(palette, palette + 256, palette_default_.begin());
    else
        default_palette(palette_default_.data());
    // The current palette is reset to the new defaults, dropping any entries the program had
    // changed.
    palette_ = palette_default_;
}

}  // namespace dera::vt

// SGR: the pen's attributes and colours.
#include "vt/emulator.h"

namespace dera::vt {

namespace {

// SGR 0: every attribute and colour back to the default; the protection
// (DECSCA's) and the open hyperlink are not SGR's and stay.
void reset_pen(Style& pen, uint16_t link) {
    // Only the DECSCA protection bit survives the reset. The link is set from the argument, so
    // cells written after SGR 0 still carry the open hyperlink.
    uint16_t keep = pen.flags & kProtected;
    pen = Style{};
    pen.flags = keep;
    pen.link = link;
}

}  // namespace

// Walks the parameters left to right, applying each one to the active screen's cursor pen. Before
// each switch it counts the colon subparameters that follow (`is_sub`). Most cases are then
// skipped past them by the `i += nsub` at the bottom. The colour cases advance `i` themselves and
// `continue` instead.
void Emulator::select_graphic_rendition(const Sequence& seq) {
    Screen& sc = *active_;
    Style& pen = sc.cursor.pen;
    // Set even when nothing changes, so the pen is always treated as changed. The interned pen id
    // is only trusted while this flag is clear.
    sc.pen_dirty = true;
    // A bare CSI m has no parameters and means the same as SGR 0.
    if (seq.nparams == 0) return reset_pen(pen, current_link_);
    int n = seq.nparams;
    for (int i = 0; i < n; i++) {
        uint16_t p = seq.params[i];
        // the subparameters that belong to this parameter
        int nsub = 0;
        while (i + 1 + nsub < n && seq.is_sub(i + 1 + nsub)) nsub++;
        switch (p) {
            case 0:
                reset_pen(pen, current_link_);
                break;
            case 1:
                pen.flags |= kBold;
                break;
            case 2:
                pen.flags |= kFaint;
                break;
            case 3:
                pen.flags |= kItalic;
                break;
            case 4:
                if (nsub > 0) {
                    uint16_t u = seq.params[i + 1];
                    // The subparameter picks the underline kind by its enum value: 4:0 gives none
                    // and 4:3 gives curly. Anything above 5, as in 4:9, falls back to single.
                    pen.underline = u <= 5 ? Underline(u) : Underline::kSingle;
                } else {
                    pen.underline = Underline::kSingle;
                }
                break;
            case 5:
            case 6:
                pen.flags |= kBlink;
                break;
            case 7:
                pen.flags |= kInverse;
                break;
            case 8:
                pen.flags |= kInvisible;
                break;
            case 9:
                pen.flags |= kStrikethrough;
                break;
            case 21:
                pen.underline = Underline::kDouble;
                break;
            case 22:
                // SGR 22 turns off both bold and faint, since one code ends both intensities.
                pen.flags &= uint16_t(~(kBold | kFaint));
                break;
            case 23:
                pen.flags &= uint16_t(~kItalic);
                break;
            case 24:
                pen.underline = Underline::kNone;
                break;
            case 25:
                pen.flags &= uint16_t(~kBlink);
                break;
            case 27:
                pen.flags &= uint16_t(~kInverse);
                break;
            case 28:
                pen.flags &= uint16_t(~kInvisible);
                break;
            case 29:
                pen.flags &= uint16_t(~kStrikethrough);
                break;
            case 39:
                pen.fg = Color{};
                break;
            case 49:
                pen.bg = Color{};
                break;
            case 53:
                pen.flags |= kOverline;
                break;
            case 55:
                pen.flags &= uint16_t(~kOverline);
                break;
            case 59:
                pen.ul = Color{};
                break;
            case 38:
            case 48:
            case 58: {
                Color col{};
                bool ok = false;
                if (nsub > 0) {
                    // colon form: 38:5:n, 38:2:r:g:b or 38:2:cs:r:g:b
                    uint16_t kind = seq.params[i + 1];
                    if (kind == 5 && nsub >= 2) {
                        // The index is truncated to a byte, but the check uses the full value. So
                        // 38:5:300 builds a colour that is never applied.
                        col = Color::palette(uint8_t(seq.params[i + 2]));
                        ok = seq.params[i + 2] <= 255;
                    } else if (kind == 2 && nsub >= 4) {
                        // With five or more subparameters, the one after the 2 is a colour space
                        // and is skipped. 38:2:0:10:20:30 has nsub 5 and base i+3, giving
                        // rgb(10,20,30). 38:2:10:20:30 has nsub 4 and base i+2, giving the same
                        // colour.
                        int base = nsub >= 5 ? i + 3 : i + 2;
                        col = Color::rgb(uint8_t(seq.params[base]), uint8_t(seq.params[base + 1]),
                                         uint8_t(seq.params[base + 2]));
                        ok = true;
                    }
                    // All subparameters are consumed, even when the form was not recognised. This
                    // is needed because the `continue` below bypasses the common skip.
                    i += nsub;
                } else if (i + 1 < n) {
                    uint16_t kind = seq.params[i + 1];
                    // In the semicolon form, 48;5;n uses two more parameters and 48;2;r;g;b uses
                    // four.
                    if (kind == 5 && i + 2 < n) {
                        col = Color::palette(uint8_t(seq.params[i + 2]));
                        ok = seq.params[i + 2] <= 255;
                        i += 2;
                    } else if (kind == 2 && i + 4 < n) {
                        col = Color::rgb(uint8_t(seq.params[i + 2]), uint8_t(seq.params[i + 3]),
                                         uint8_t(seq.params[i + 4]));
                        ok = true;
                        i += 4;
                    } else {
                        // Without its arguments, following numbers would be misread as new SGR
                        // codes, so parsing stops.
                        i = n;  // malformed: the rest cannot be trusted
                    }
                }
                if (ok) {
                    if (p == 38)
                        pen.fg = col;
                    else if (p == 48)
                        pen.bg = col;
                    else
                        pen.ul = col;
                }
                // This skips the `i += nsub` at the end of the loop, since `i` already moved past
                // everything this colour used.
                continue;
            }
            default:
                // Codes 30–37 and 40–47 map to palette entries 0–7, and 90–97 and 100–107 to
                // entries 8–15. For example, 93 gives index 93−90+8 = 11. Unknown codes change
                // nothing.
                if (p >= 30 && p <= 37)
                    pen.fg = Color::palette(uint8_t(p - 30));
                else if (p >= 40 && p <= 47)
                    pen.bg = Color::palette(uint8_t(p - 40));
                else if (p >= 90 && p <= 97)
                    pen.fg = Color::palette(uint8_t(p - 90 + 8));
                else if (p >= 100 && p <= 107)
                    pen.bg = Color::palette(uint8_t(p - 100 + 8));
                break;
        }
        // Drops any subparameters a plain code carried, such as the 3 of 4:3, so they are not read
        // as codes.
        i += nsub;
    }
}

}  // namespace dera::vt

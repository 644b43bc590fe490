// OSC: title, working directory, colours and palette (with X11 colour
// specs), hyperlinks, clipboard, notifications and progress.
#include <algorithm>
#include <cstdio>
#include <string>

#include "vt/emulator.h"

namespace dera::vt {

namespace {

// Returns the text before the first ';' and leaves the rest in s. "4;1;red" yields "4", then "1",
// then "red". Without a ';' the whole string is returned and s becomes empty.
std::string_view next_field(std::string_view& s) {
    size_t i = s.find(';');
    std::string_view f = s.substr(0, i);
    s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
    return f;
}

// Accepts at most ten plain decimal digits, with no sign or spaces. A value above max fails and
// leaves *out untouched.
bool parse_uint(std::string_view s, unsigned long max, unsigned long* out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + unsigned(ch - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 1 to 4 hex digits as a colour channel scaled to 8 bits.
bool parse_channel(std::string_view s, uint8_t* out) {
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char ch : s) {
        int h = hexval(ch);
        if (h < 0) return false;
        v = v * 16 + unsigned(h);
    }
    // Rounds to the nearest 8-bit value of the channel's own range: "f" gives 255, "8" gives
    // (8*255+7)/15 = 136, and "80" gives 128.
    unsigned max = (1u << (4 * s.size())) - 1;
    *out = uint8_t((v * 255 + max / 2) / max);
    return true;
}

// X11 colour specs: rgb:R/G/B and #RGB forms.
bool parse_color_spec(std::string_view s, GhosttyColorRgb* out) {
    // Needs exactly three '/'-separated channels of 1 to 4 hex digits; rgb:ff/80/0 gives 255, 128,
    // 0. A missing slash fails, and so does an extra field, because its '/' is not a hex digit.
    if (s.substr(0, 4) == "rgb:") {
        s.remove_prefix(4);
        size_t a = s.find('/');
        if (a == std::string_view::npos) return false;
        size_t b = s.find('/', a + 1);
        if (b == std::string_view::npos) return false;
        return parse_channel(s.substr(0, a), &out->r) &&
               parse_channel(s.substr(a + 1, b - a - 1), &out->g) &&
               parse_channel(s.substr(b + 1), &out->b);
    }
    if (!s.empty() && s[0] == '#') {
        s.remove_prefix(1);
        if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return false;
        size_t n = s.size() / 3;
        // #RGB means the high bits; scale like xterm does
        uint8_t ch[3];
        for (int i = 0; i < 3; i++) {
            unsigned v = 0;
            for (size_t k = 0; k < n; k++) {
                int h = hexval(s[size_t(i) * n + k]);
                if (h < 0) return false;
                v = v * 16 + unsigned(h);
            }
            // A single digit goes into the high nibble; longer channels keep their top eight bits.
            // #f80 gives f0, 80, 00, and #fff000000 gives ff, 00, 00.
            ch[i] = uint8_t(n == 1 ? v << 4 : v >> (4 * (n - 2)));
        }
        *out = GhosttyColorRgb{ch[0], ch[1], ch[2]};
        return true;
    }
    return false;
}

// Widens each byte to a 16-bit channel by repeating it, so red 0x12 is written as 1212.
std::string color_reply_spec(GhosttyColorRgb c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
    return buf;
}

// Bits gather in acc, and a byte is emitted whenever eight are available. "TWE=" decodes to the
// two bytes of "Ma". The first '=' ends the input, leftover bits are dropped, and any other
// character outside the alphabet fails.
bool base64_decode(std::string_view in, std::string& out) {
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=')
            break;
        else
            return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    return true;
}

void ignore_clipboard_reply(void*, const GhosttyClipboardWriteReply*) {}

}  // namespace

// Keeps at most the first 4096 bytes and calls title_changed every time, even when the title is
// unchanged.
void Emulator::set_title(std::string_view t) {
    title_.assign(t.substr(0, 4096));
    if (cb.title_changed) cb.title_changed(cb.self, cb.userdata);
}

// The BEL flag is recorded first so that any reply closes with the same terminator as the request.
// A leading number that is not plain decimal up to 100000 drops the whole string.
void Emulator::osc_dispatch(std::string_view data) {
    osc_bel_ = parser_.string_bel();
    std::string_view rest = data;
    std::string_view num = next_field(rest);
    unsigned long code;
    if (!parse_uint(num, 100000, &code)) return;
    switch (code) {
        case 0:
        case 2:
            set_title(rest);
            break;
        case 1:
            break;  // icon name: not kept
        case 4:
            osc_palette(rest);
            break;
        case 7:
            pwd_.assign(rest.substr(0, 4096));
            if (cb.pwd_changed) cb.pwd_changed(cb.self, cb.userdata);
            break;
        case 8:
            osc_hyperlink(rest);
            break;
        case 9:
            // 9;4;... is a progress report; any other OSC 9 text becomes a notification with an
            // empty title.
            if (rest == "4" || rest.substr(0, 2) == "4;") {
                next_field(rest);
                osc_progress(rest);
            } else {
                osc_notification({}, rest);
            }
            break;
        case 10:
        case 11:
        case 12: {
            // each following field sets or queries the next dynamic colour
            int which = int(code) - 10;
            // Each extra field moves to the next of foreground, background and cursor colour.
            // "10;?;?" queries foreground and then background, and fields past the cursor colour
            // are ignored.
            while (which <= 2) {
                std::string_view spec = next_field(rest);
                osc_color(which, spec);
                which++;
                if (rest.empty()) break;
            }
            break;
        }
        case 52:
            osc_clipboard(rest);
            break;
        case 104:
            // Each field is an index to restore; a field that is not a number up to 255 is
            // skipped.
            if (rest.empty()) {
                palette_ = palette_default_;
            } else {
                while (!rest.empty() || !data.empty()) {
                    std::string_view f = next_field(rest);
                    unsigned long idx;
                    if (parse_uint(f, 255, &idx)) palette_[idx] = palette_default_[idx];
                    if (rest.empty()) break;
                }
            }
            break;
        case 110:
            fg_ = fg_default_;
            break;
        case 111:
            bg_ = bg_default_;
            break;
        case 112:
            cursor_color_ = cursor_default_;
            cursor_color_set_ = cursor_default_set_;
            break;
        case 777: {
            std::string_view kind = next_field(rest);
            if (kind == "notify") {
                std::string_view title = next_field(rest);
                osc_notification(title, rest);
            }
            break;
        }
        default:
            break;  // 133 prompt marks and the rest: accepted, nothing kept
    }
}

// which is 0 for foreground, 1 for background and 2 for the cursor colour. Querying a cursor
// colour that was never set reports the foreground. A spec that does not parse changes nothing.
void Emulator::osc_color(int which, std::string_view spec) {
    GhosttyColorRgb* target = which == 0 ? &fg_ : which == 1 ? &bg_ : &cursor_color_;
    if (spec == "?") {
        GhosttyColorRgb v = *target;
        if (which == 2 && !cursor_color_set_) v = fg_;
        std::string out = "\x1b]" + std::to_string(10 + which) + ";" + color_reply_spec(v);
        out += osc_bel_ ? "\x07" : "\x1b\\";
        reply(out);
        return;
    }
    GhosttyColorRgb rgb;
    if (parse_color_spec(spec, &rgb)) {
        *target = rgb;
        if (which == 2) cursor_color_set_ = true;
    }
}

// Takes index and spec pairs: "1;?;2;#00f" replies for colour 1 and sets colour 2 to 00, 00, f0.
// The first index that is not a number up to 255 stops the rest of the list.
void Emulator::osc_palette(std::string_view rest) {
    while (!rest.empty()) {
        std::string_view idx_s = next_field(rest);
        std::string_view spec = next_field(rest);
        unsigned long idx;
        if (!parse_uint(idx_s, 255, &idx)) return;
        if (spec == "?") {
            std::string out =
                "\x1b]4;" + std::to_string(idx) + ";" + color_reply_spec(palette_[idx]);
            out += osc_bel_ ? "\x07" : "\x1b\\";
            reply(out);
        } else {
            GhosttyColorRgb rgb;
            if (parse_color_spec(spec, &rgb)) palette_[idx] = rgb;
        }
    }
}

// Title and body point into the OSC string; nothing is sent without a notification callback.
void Emulator::osc_notification(std::string_view title, std::string_view body) {
    if (!cb.desktop_notification) return;
    GhosttyStrings s{};
    s.title = GhosttyString{reinterpret_cast<const uint8_t*>(title.data()), title.size()};
    s.body = GhosttyString{reinterpret_cast<const uint8_t*>(body.data()), body.size()};
    cb.desktop_notification(cb.self, cb.userdata, s);
}

// State must be empty (meaning 0) or a number up to 4; anything else drops the report. A
// percentage up to 1000 is clamped to 100, so "1;150" reports 100. A missing or bad percentage
// reports -1.
void Emulator::osc_progress(std::string_view rest) {
    std::string_view st = next_field(rest);
    std::string_view pr = next_field(rest);
    unsigned long state = 0, pct = 0;
    if (!st.empty() && !parse_uint(st, 4, &state)) return;
    GhosttyTerminalProgressReport r{};
    r.state = GhosttyTerminalProgressState(state);
    r.progress = -1;
    if (parse_uint(pr, 1000, &pct)) r.progress = int8_t(std::min<unsigned long>(pct, 100));
    if (cb.progress_report) cb.progress_report(cb.self, cb.userdata, r);
}

// The first field names the clipboard by its first character, 'c' when empty. The rest is base64
// data; a "?" query or bad base64 is dropped.
void Emulator::osc_clipboard(std::string_view rest) {
    std::string_view which = next_field(rest);
    if (rest == "?") return;  // reading the clipboard is not offered
    if (!cb.clipboard_write) return;
    std::string decoded;
    if (!base64_decode(rest, decoded)) return;
    GhosttyClipboardWrite req{};
    req.size = sizeof req;
    req.clipboard = which.empty() ? 'c' : uint8_t(which[0]);
    req.data = GhosttyString{reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size()};
    req.reply = ignore_clipboard_reply;
    req.reply_userdata = nullptr;
    cb.clipboard_write(cb.self, cb.userdata, &req);
}

// Interns each URI, cut to 8192 bytes, so a repeated URI reuses its id; an empty URI ends the
// link. The id goes into the active screen's pen, so text printed after this carries it.
void Emulator::osc_hyperlink(std::string_view rest) {
    next_field(rest);  // the parameters (id=...) are not used
    std::string_view uri = rest;
    Screen& sc = *active_;
    if (uri.empty()) {
        current_link_ = 0;
    } else {
        std::string key(uri.substr(0, 8192));
        auto it = link_ids_.find(key);
        if (it != link_ids_.end()) {
            current_link_ = it->second;
        } else if (links_.size() < 4096) {
            current_link_ = uint16_t(links_.size());
            links_.push_back(key);
            link_ids_.emplace(std::move(key), current_link_);
        } else {
            current_link_ = 0;  // table full: the text stays, the link is dropped
        }
    }
    sc.cursor.pen.link = current_link_;
    sc.pen_dirty = true;
}

}  // namespace dera::vt

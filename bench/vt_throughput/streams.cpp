/*
 * Builds deterministic byte streams of terminal output for the throughput benchmark. Each
 * generator that draws random values seeds its own splitmix64 generator with a fixed number, so
 * the bytes never depend on the machine or on which streams were built earlier. Most generators
 * append whole lines or frames until the string reaches `target`, so they run a little past it,
 * and their reserve slack covers that. Shared helpers append random words, printf-formatted text
 * and UTF-8 code points. make_stream maps a name to a generator and terminal size, and
 * generated_streams builds the six named streams at 4 MiB each.
 */
#include "streams.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace vtbench {
namespace {

// splitmix64: small, fast and the same on every machine.
class Rng {
  public:
    // Any seed is accepted. The generators below use the seeds 1 to 6, one each, so two streams
    // never share a sequence.
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        // Advances the state by the 64-bit golden-ratio increment, then mixes it with two
        // xor-shift-multiply rounds and a final xor-shift. Unsigned overflow wraps, and the mixing
        // relies on that.
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    uint32_t range(uint32_t lo, uint32_t hi) {
        // The span hi - lo + 1 is computed in 64 bits, so range(0, 0xFFFFFFFF) gets a span of 2^32
        // instead of wrapping to zero. For example, range(4, 10) takes next() % 7 and adds 4.
        // Callers must pass lo <= hi.
        return lo + static_cast<uint32_t>(next() % (uint64_t{hi} - lo + 1));
    }

  private:
    uint64_t state_;
};

// Vocabulary for words(): 32 ASCII entries of 3 to 8 bytes, so each byte is one column.
constexpr std::array<std::string_view, 32> kWords = {
    "the",     "session", "terminal", "output", "client", "socket",  "render", "buffer",
    "screen",  "cursor",  "scroll",   "region", "line",   "wrap",    "width",  "pixel",
    "request", "reply",   "worker",   "thread", "queue",  "message", "frame",  "decode",
    "encode",  "daemon",  "attach",   "detach", "resize", "signal",  "input",  "done"};

// Encodes one code point as 1 to 4 bytes, chosen by range: below 0x80, 0x800 and 0x10000, or
// above. For example, 0x4E00 gives E4 B8 80. Surrogates and values above 0x10FFFF are not checked,
// and every caller here passes ranges outside them.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Formats into a 512-byte stack buffer and appends the result. The format attribute lets the
// compiler check the arguments against fmt.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so the min limits the append to the 511 bytes
    // actually written. An encoding error (negative n) or an empty result appends nothing.
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Appends words separated by single spaces until at least `columns` bytes have been added after
// the existing text. The last word can overrun by up to 8 bytes, for example a space plus
// "terminal" when one byte was still missing. A `columns` of 0 adds nothing.
void words(std::string& out, Rng& rng, size_t columns) {
    size_t start = out.size();
    while (out.size() - start < columns) {
        // No space goes before the first word, even when out already holds text.
        if (out.size() != start) out += ' ';
        out += kWords[rng.range(0, kWords.size() - 1)];
    }
}

}  // namespace

std::string ascii_lines(size_t target) {
    Rng rng(1);
    std::string out;
    // The 256 bytes of slack cover the last line's overrun, which is at most 200 + 8 + 2 = 210
    // bytes.
    out.reserve(target + 256);
    // Each line ends in CR LF. range(4, 10) == 10 happens one time in seven, and such a line is 80
    // to 200 columns wide so it wraps. Other lines are 8 to 78 columns.
    while (out.size() < target) {
        // Mostly shorter than 80 columns, some wrapping once or twice.
        words(out, rng, rng.range(4, 10) == 10 ? rng.range(80, 200) : rng.range(8, 78));
        out += "\r\n";
    }
    return out;
}

// Log lines made of a dim timestamp, a bold level tag, a 256-colour worker tag and a truecolor
// message. Some lines add one extra style, and every line ends with SGR 0 and CR LF.
std::string colour_logs(size_t target) {
    Rng rng(2);
    static constexpr std::array<std::string_view, 4> kLevels = {
        "\x1b[1;32mINFO \x1b[0m", "\x1b[1;33mWARN \x1b[0m", "\x1b[1;31mERROR\x1b[0m",
        "\x1b[2;36mDEBUG\x1b[0m"};
    std::string out;
    out.reserve(target + 512);
    // A running clock that grows by 1 to 900 ms per line.
    unsigned ms = 0;
    for (unsigned line = 0; out.size() < target; ++line) {
        ms += rng.range(1, 900);
        // Only the time of day changes. ms 3,723,456 prints 01:02:03.456, with hours taken mod 24.
        appendf(out, "\x1b[2m2026-12-14T%02u:%02u:%02u.%03uZ\x1b[0m ", (ms / 3600000) % 24,
                (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
        out += kLevels[rng.range(0, 3)];
        // 16 + line % 216 steps through palette entries 16 to 231, the 6x6x6 colour cube, one per
        // line.
        appendf(out, " \x1b[38;5;%um[worker-%u]\x1b[0m ", 16 + line % 216, rng.range(1, 16));
        // A truecolor foreground that changes on every line.
        appendf(out, "\x1b[38;2;%u;%u;%um", rng.range(60, 255), rng.range(60, 255),
                rng.range(60, 255));
        words(out, rng, rng.range(10, 50));
        // line % 7 picks the extra style. Case 0 is a curly underline (4:3) with an RGB underline
        // colour (58;2), reset by 24 and 59. Case 3 is a truecolor background reset by 49. Case 5
        // is bold italic, reset by 22 and 23. Other lines get no extra.
        switch (line % 7) {
            case 0:
                appendf(out, " \x1b[4:3;58;2;255;%u;0mcurly\x1b[24;59m", rng.range(0, 255));
                break;
            case 3:
                appendf(out, " \x1b[48;2;%u;%u;%um bg \x1b[49m", rng.range(0, 80), rng.range(0, 80),
                        rng.range(0, 80));
                break;
            case 5:
                out += " \x1b[1;3mbold italic\x1b[22;23m";
                break;
            default:
                break;
        }
        // This final SGR 0 also clears the truecolor foreground before the line break.
        appendf(out, " id=%u\x1b[0m\r\n", static_cast<unsigned>(rng.next() % 100000));
    }
    return out;
}

// Enters the alternate screen and hides the cursor, then emits frames until `target` is reached.
std::string tui_redraws(size_t target, uint16_t cols, uint16_t rows) {
    Rng rng(3);
    std::string out;
    out.reserve(target + 64 * 1024);
    out += "\x1b[?1049h\x1b[?25l";
    // Width of each CPU meter in cells. At the 120 columns make_stream gives this stream, it is 60
    // - 12 = 48.
    const unsigned meter = cols / 2 - 12;
    for (unsigned frame = 0; out.size() < target; ++frame) {
        // frame % 4 == 3 selects a partial update of 24 scattered cells. Frames 0, 1 and 2 of
        // every four are full redraws inside synchronized-output mode 2026.
        if (frame % 4 != 3) {
            // Full redraw: meters, a table with a highlighted row, a key bar.
            out += "\x1b[?2026h\x1b[H";
            for (unsigned cpu = 0; cpu < 4; ++cpu) {
                // used bars plus meter - used spaces keep each meter exactly `meter` cells wide.
                // For example, 12 of 48 prints 25.0%.
                unsigned used = rng.range(0, meter);
                appendf(out, "\x1b[%u;3H\x1b[1;36m%u\x1b[0m[\x1b[32m", cpu + 1, cpu);
                out.append(used, '|');
                out += "\x1b[0m";
                out.append(meter - used, ' ');
                appendf(out, "\x1b[1m%5.1f%%\x1b[0m]\x1b[K", 100.0 * used / meter);
            }
            // %-*s pads the header to cols, so its reverse colours span the whole row.
            appendf(out, "\x1b[6;1H\x1b[30;42m%-*s\x1b[0m", cols,
                    "  PID USER      PRI  NI  VIRT   RES S  CPU% MEM%   TIME+  Command");
            // One table row from 7 to rows - 1 is highlighted. Row 6 is the header and row `rows`
            // is the key bar.
            unsigned selected = rng.range(7, rows - 1);
            for (unsigned row = 7; row < rows; ++row) {
                appendf(out, "\x1b[%u;1H", row);
                if (row == selected) out += "\x1b[30;46m";
                // The fixed fields print as 59 visible columns, and the command words add 5 to
                // cols - 70 more plus one word's overrun. At 120 columns that is at most 59 + 50 +
                // 8 = 117.
                appendf(
                    out,
                    "%5u \x1b[33mroot\x1b[39m      20   0 %5uM %5uK %c %5.1f %4.1f %2u:%02u.%02u ",
                    rng.range(1, 65535), rng.range(1, 999), rng.range(1, 99999),
                    "RSDI"[rng.range(0, 3)], rng.range(0, 1000) / 10.0, rng.range(0, 500) / 10.0,
                    rng.range(0, 59), rng.range(0, 59), rng.range(0, 99));
                out += "\x1b[1m";
                words(out, rng, rng.range(5, cols - 70));
                // EL clears whatever an earlier, longer row left to the right.
                out += "\x1b[0m\x1b[K";
            }
            // The key bar sits on the last row, with a six-column label in reverse colours after
            // each key.
            appendf(out, "\x1b[%u;1H", rows);
            for (const char* key : {"F1", "F2", "F3", "F4", "F5", "F6", "F9", "F10"})
                appendf(out, "\x1b[0m%s\x1b[30;46m%-6s", key, "Name");
            // Leaving mode 2026 ends the frame, so the whole redraw is presented as one update.
            out += "\x1b[0m\x1b[K\x1b[?2026l";
        } else {
            // Partial update: a few cells in place, like a clock or a counter.
            for (unsigned i = 0; i < 24; ++i)
                appendf(out, "\x1b[%u;%uH\x1b[38;5;%um%5.1f\x1b[0m", rng.range(7, rows - 1),
                        rng.range(30, 40), rng.range(16, 231), rng.range(0, 1000) / 10.0);
        }
    }
    // Left on the alternate screen, so that the final screen can be compared
    // with the reference emulators (--dump).
    return out;
}

// Lines of wide and combining text. Each line is filled until its counted width reaches a limit of
// 20 to 110, and a 2-column glyph can leave it one past that limit.
std::string cjk_emoji(size_t target) {
    Rng rng(4);
    std::string out;
    out.reserve(target + 256);
    while (out.size() < target) {
        unsigned width = 0;
        unsigned limit = rng.range(20, 110);
        while (width < limit) {
            // Cases 0 to 2 give Han at 3 in 10. Cases 8 and 9 fall to the space default at 2 in
            // 10. Every other case is 1 in 10.
            switch (rng.range(0, 9)) {
                case 0:
                case 1:
                case 2:
                    append_utf8(out, rng.range(0x4E00, 0x9FA5));
                    width += 2;
                    break;  // Han
                case 3:
                    append_utf8(out, rng.range(0x3041, 0x3096));
                    width += 2;
                    break;  // kana
                case 4:
                    append_utf8(out, rng.range(0xAC00, 0xD7A3));
                    width += 2;
                    break;  // Hangul
                case 5:
                    append_utf8(out, rng.range(0x1F600, 0x1F64F));
                    width += 2;
                    break;
                case 6:  // an emoji with a skin tone or presentation selector
                    append_utf8(out, 0x1F44D);
                    // Half the time one of the five skin-tone modifiers, otherwise VS16. Either
                    // one joins the thumbs-up glyph and adds bytes but no counted width.
                    append_utf8(out, rng.range(0, 1) ? rng.range(0x1F3FB, 0x1F3FF) : 0xFE0F);
                    width += 2;
                    break;
                case 7:  // Latin with a combining accent
                    out += static_cast<char>(rng.range('a', 'z'));
                    // Combining marks U+0300 to U+036F attach to the letter before them, so the
                    // pair counts as one column.
                    append_utf8(out, rng.range(0x300, 0x36F));
                    width += 1;
                    break;
                default:
                    out += ' ';
                    width += 1;
                    break;
            }
        }
        out += "\r\n";
    }
    return out;
}

// Exactly `rows` lines. Each line has a random truecolor foreground, a background from 256-colour
// index row % 256, and `cols` printable characters from '!' to '~'. Every 16 columns, SGR 1 (at
// multiples of 32) or 22 toggles bold. The memory benchmark feeds this stream, not make_stream.
std::string coloured_rows(size_t rows, uint16_t cols) {
    Rng rng(5);
    std::string out;
    // 64 bytes per row are reserved for escape sequences. At 80 columns that makes 144 bytes per
    // row.
    out.reserve(rows * (cols + 64));
    for (size_t row = 0; row < rows; ++row) {
        appendf(out, "\x1b[38;2;%u;%u;%um\x1b[48;5;%um", rng.range(0, 255), rng.range(0, 255),
                rng.range(0, 255), static_cast<unsigned>(row % 256));
        for (uint16_t col = 0; col < cols; ++col) {
            if (col % 16 == 0) appendf(out, "\x1b[%um", col % 32 == 0 ? 1u : 22u);
            out += static_cast<char>(rng.range('!', '~'));
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

// Uses no randomness. For example, the first 11 lines take 9 * 3 + 2 * 4 = 35 bytes.
std::string numbered_lines(size_t target) {
    std::string out;
    out.reserve(target + 32);
    for (unsigned n = 1; out.size() < target; ++n) appendf(out, "%u\r\n", n);
    return out;
}

// Each pass picks a kind with range(0, 9). Diagnostics, test lines, log lines and plain text each
// get 2 in 10. Wide-glyph text and progress lines get 1 in 10 each.
std::string program_output(size_t target) {
    Rng rng(6);
    static constexpr std::array<std::string_view, 6> kFiles = {
        "src/session/session_io.cpp", "src/vt/screen_write.cpp",   "src/server/fanout.cpp",
        "src/util/result.h",          "tests/vt/history_test.cpp", "src/client/attach.cpp"};
    static constexpr std::array<std::string_view, 8> kWide = {
        "完成", "警告", "設定を読み込み中", "빌드 성공", "📦", "✅", "🚀 배포", "テスト"};
    std::string out;
    out.reserve(target + 1024);
    for (unsigned line = 0; out.size() < target; ++line) {
        switch (rng.range(0, 9)) {
            case 0:
            case 1: {  // a compiler diagnostic and its source line
                // An error one time in three, otherwise a warning.
                bool error = rng.range(0, 2) == 0;
                // %s needs a NUL-terminated char*, which string_view does not promise. The
                // temporary std::string lives until the end of the full expression, so c_str stays
                // valid for the call.
                appendf(out, "\x1b[1m%s:%u:%u: \x1b[1;%s\x1b[0m\x1b[1m ",
                        std::string(kFiles[rng.range(0, kFiles.size() - 1)]).c_str(),
                        rng.range(1, 2000), rng.range(1, 80), error ? "31merror:" : "35mwarning:");
                words(out, rng, rng.range(20, 70));
                out += "\x1b[0m\r\n";
                appendf(out, "%5u | ", rng.range(1, 2000));
                words(out, rng, rng.range(10, 60));
                // The caret line lines up under the quoted text, past the 5-digit number and " |
                // ".
                out += "\r\n      | \x1b[1;32m^~~~~\x1b[0m\r\n";
                break;
            }
            case 2:
            case 3: {  // test runner lines
                std::string name;
                words(name, rng, rng.range(8, 30));
                // Dots in place of spaces make the name one token.
                for (char& c : name)
                    if (c == ' ') c = '.';
                appendf(out, "\x1b[32m[ RUN      ]\x1b[0m %s\r\n", name.c_str());
                // One test in 16 fails.
                if (rng.range(0, 15) == 0)
                    appendf(out, "\x1b[31m[  FAILED  ]\x1b[0m %s (%u ms)\r\n", name.c_str(),
                            rng.range(0, 900));
                else
                    appendf(out, "\x1b[32m[       OK ]\x1b[0m %s (%u ms)\r\n", name.c_str(),
                            rng.range(0, 900));
                break;
            }
            case 4:
            case 5: {  // a log line with a truecolor tag
                appendf(out, "\x1b[2m%02u:%02u:%02u\x1b[0m \x1b[38;2;%u;%u;%um%-8s\x1b[0m ",
                        line / 3600 % 24, line / 60 % 60, line % 60, rng.range(60, 255),
                        rng.range(60, 255), rng.range(60, 255),
                        std::string(kWords[rng.range(0, kWords.size() - 1)]).c_str());
                // One message in ten draws its width from 10 to 180 instead of 10 to 100, so some
                // wrap past 132 columns.
                words(out, rng, rng.range(10, rng.range(0, 9) == 0 ? 180 : 100));
                out += "\r\n";
                break;
            }
            case 6: {  // text with wide glyphs
                appendf(out, "\x1b[38;5;%um%s\x1b[0m ", 16 + line % 216,
                        std::string(kWide[rng.range(0, kWide.size() - 1)]).c_str());
                words(out, rng, rng.range(5, 40));
                appendf(out, " %s\r\n", std::string(kWide[rng.range(0, kWide.size() - 1)]).c_str());
                break;
            }
            case 7: {  // a progress line redrawn in place, then left done
                std::string what;
                words(what, rng, rng.range(6, 20));
                unsigned steps = rng.range(3, 10);
                // Emits steps + 1 redraws, each starting with CR and EL so it overwrites the line.
                // The bar is always 25 cells. With steps 3, pct is 0, 33, 66 and 100, and the hash
                // counts are 0, 8, 16 and 25.
                for (unsigned i = 0; i <= steps; ++i) {
                    unsigned pct = i * 100 / steps;
                    appendf(out, "\r\x1b[K\x1b[36m%s\x1b[0m [\x1b[32m", what.c_str());
                    out.append(pct / 4, '#');
                    out += "\x1b[0m";
                    out.append(25 - pct / 4, '.');
                    appendf(out, "] %3u%% \x1b[38;2;120;200;%um%u.%u MB/s\x1b[0m", pct,
                            rng.range(0, 255), rng.range(0, 99), rng.range(0, 9));
                }
                // Only after 100% does CR LF move to a new line.
                out += "\r\n";
                break;
            }
            default: {  // plain output
                words(out, rng, rng.range(1, 90));
                out += "\r\n";
                break;
            }
        }
    }
    return out;
}

// Writes name and the 80x24 default first, then size and bytes by name. tui_redraw uses 120x40,
// and numbered and program_output use 132x43. An unknown name returns false with name and size
// already written and bytes unchanged.
bool make_stream(const std::string& name, size_t target, Stream* out) {
    out->name = name;
    out->cols = 80;
    out->rows = 24;
    if (name == "ascii") {
        out->bytes = ascii_lines(target);
    } else if (name == "colour_logs") {
        out->bytes = colour_logs(target);
    } else if (name == "tui_redraw") {
        out->cols = 120;
        out->rows = 40;
        out->bytes = tui_redraws(target, out->cols, out->rows);
    } else if (name == "cjk_emoji") {
        out->bytes = cjk_emoji(target);
    } else if (name == "numbered" || name == "program_output") {
        out->cols = 132;
        out->rows = 43;
        out->bytes = name == "numbered" ? numbered_lines(target) : program_output(target);
    } else {
        return false;
    }
    return true;
}

std::vector<Stream> generated_streams() {
    // 4 << 20 is 4,194,304 bytes per stream, before each generator's small overrun.
    constexpr size_t kSize = 4u << 20;
    std::vector<Stream> streams;
    for (const char* name :
         {"ascii", "colour_logs", "tui_redraw", "cjk_emoji", "numbered", "program_output"}) {
        Stream s;
        // The result is ignored because every name in this list is handled by make_stream.
        make_stream(name, kSize, &s);
        streams.push_back(std::move(s));
    }
    return streams;
}

}  // namespace vtbench

// vtreplay COLS ROWS FILE [--scrollback[=N]]: feeds FILE to a terminal and
// prints its screen as plain text, one line per row, then "cursor: ROW,COL".
// Same interface as the reference emulators, so any recording can be compared.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vt/ghostty_vt.h"

namespace {

const char* const kProg = "vtreplay";

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--scrollback[=N]] COLS ROWS FILE\n"
                 "  prints the active screen (one line per row, trailing blanks\n"
                 "  trimmed) then 'cursor: ROW,COL'; --scrollback first prints the\n"
                 "  last N (default 1000) history rows.\n",
                 kProg);
    std::exit(2);
}

unsigned long parse_num(const char* s, const char* what, unsigned long lo, unsigned long hi) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno || *s == '\0' || *end != '\0' || v < lo || v > hi) {
        std::fprintf(stderr, "%s: bad %s: %s\n", kProg, what, s);
        std::exit(2);
    }
    return v;
}

void check(GhosttyResult r, const char* what) {
    if (r != GHOSTTY_SUCCESS) {
        std::fprintf(stderr, "%s: %s failed: %d\n", kProg, what, int(r));
        std::exit(3);
    }
}

GhosttyGridRef grid_ref(GhosttyTerminal t, GhosttyPointTag tag, uint16_t x, uint32_t y) {
    GhosttyPoint pt{};
    pt.tag = tag;
    pt.value.coordinate.x = x;
    pt.value.coordinate.y = y;
    GhosttyGridRef ref{};
    ref.size = sizeof ref;
    check(ghostty_terminal_grid_ref(t, pt, &ref), "ghostty_terminal_grid_ref");
    return ref;
}

void print_row(GhosttyTerminal t, GhosttyPointTag tag, uint32_t y, uint16_t cols) {
    GhosttySelection sel{};
    sel.size = sizeof sel;
    sel.start = grid_ref(t, tag, 0, y);
    sel.end = grid_ref(t, tag, uint16_t(cols - 1), y);
    GhosttyFormatter f = nullptr;
    check(ghostty_formatter_terminal_new(nullptr, &f, t), "ghostty_formatter_terminal_new");
    GhosttyFormatterFormat fmt = GHOSTTY_FORMATTER_FORMAT_PLAIN;
    bool no = false, yes = true;
    check(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_EMIT, &fmt), "formatter EMIT");
    check(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_UNWRAP, &no), "formatter UNWRAP");
    check(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_TRIM, &yes), "formatter TRIM");
    check(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_SELECTION, &sel), "formatter SELECTION");
    uint8_t* buf = nullptr;
    size_t len = 0;
    check(ghostty_formatter_format_alloc(f, nullptr, &buf, &len), "ghostty_formatter_format_alloc");
    while (len > 0 && buf[len - 1] == ' ') len--;
    if (len) std::fwrite(buf, 1, len, stdout);
    std::fputc('\n', stdout);
    ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long history = 0;
    bool want_history = false;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--scrollback") == 0) {
            want_history = true;
            history = 1000;
        } else if (std::strncmp(a, "--scrollback=", 13) == 0) {
            want_history = true;
            history = parse_num(a + 13, "scrollback line count", 0, 10000000);
        } else if (a[0] == '-' && a[1] == '-') {
            usage();
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 3) usage();
    auto cols = uint16_t(parse_num(pos[0], "COLS", 1, 4096));
    auto rows = uint16_t(parse_num(pos[1], "ROWS", 1, 4096));
    const char* path = pos[2];

    GhosttyTerminal t = nullptr;
    check(ghostty_terminal_new(nullptr, &t, cols, rows), "ghostty_terminal_new");
    uint64_t budget = 10'000'000;
    if (want_history) {
        uint64_t need = uint64_t(history) * (uint64_t(cols) * 16 + 256) * 2;
        if (need > budget) budget = need;
    }
    check(ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget),
          "scrollback budget");

    FILE* in = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (!in) {
        std::fprintf(stderr, "%s: %s: %s\n", kProg, path, std::strerror(errno));
        return 2;
    }
    static uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) ghostty_terminal_vt_write(t, chunk, n);
    if (std::ferror(in)) {
        std::fprintf(stderr, "%s: %s: read error\n", kProg, path);
        return 2;
    }
    if (in != stdin) std::fclose(in);

    if (want_history && history > 0) {
        size_t sb = 0;
        check(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS, &sb), "scrollback");
        size_t first = sb > history ? sb - history : 0;
        for (size_t y = first; y < sb; y++)
            print_row(t, GHOSTTY_POINT_TAG_HISTORY, uint32_t(y), cols);
    }
    for (uint16_t y = 0; y < rows; y++) print_row(t, GHOSTTY_POINT_TAG_ACTIVE, y, cols);
    uint16_t cx = 0, cy = 0;
    check(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_CURSOR_X, &cx), "cursor x");
    check(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_CURSOR_Y, &cy), "cursor y");
    std::printf("cursor: %u,%u\n", unsigned(cy), unsigned(cx));
    ghostty_terminal_free(t);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 4;
    return 0;
}

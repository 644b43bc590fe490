// vtreplay COLS ROWS FILE [--scrollback[=N]]: feeds FILE to a terminal and
// prints its screen as plain text, one line per row, then "cursor: ROW,COL".
// Same interface as the reference emulators, so any recording can be compared.
// --snapshot-at=OFFSET[,OFFSET...] replaces the terminal at each byte offset
// by one decoded from its snapshot (after compressing its history to the end
// with --compress); the output must not change.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vt/ghostty_vt.h"

namespace {

const char* const kProg = "vtreplay";

// Prints the synopsis and exits with status 2. Bad arguments and an unreadable FILE also exit with
// 2, library failures with 3 and output failures with 4, so a caller can tell them apart.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--scrollback[=N]] [--snapshot-at=OFFSET[,OFFSET...]]\n"
                 "          [--compress] COLS ROWS FILE\n"
                 "  prints the active screen (one line per row, trailing blanks\n"
                 "  trimmed) then 'cursor: ROW,COL'; --scrollback first prints the\n"
                 "  last N (default 1000) history rows. --snapshot-at goes on, at\n"
                 "  each byte offset, with the terminal decoded from a snapshot;\n"
                 "  --compress first compresses its history completely there.\n",
                 kProg);
    std::exit(2);
}

// Accepts only a non-empty, wholly base-10 string whose value lies in [lo, hi], and otherwise
// exits with status 2 naming what. For example, "12x" stops strtoul at 'x' and is rejected, and an
// overflow sets errno to ERANGE.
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

// Every library call below goes through this check. Any status other than GHOSTTY_SUCCESS ends the
// run with status 3, so the code after each call can assume it succeeded.
void check(GhosttyResult r, const char* what) {
    if (r != GHOSTTY_SUCCESS) {
        std::fprintf(stderr, "%s: %s failed: %d\n", kProg, what, int(r));
        std::exit(3);
    }
}

// Builds a reference to cell (x, y) in the region that tag names, history or the active screen. As
// with every sized struct passed to the library here, its size field is filled in before the call.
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

// Selects one whole row, from column 0 to cols-1, and formats it as plain text with unwrapping off
// and trimming on. Any trailing spaces left in the output are then cut by hand, so a blank row
// prints as an empty line. A new formatter is created and freed for each row.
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

// Sorts the offsets so the replay loop can walk them once, in file order. Each piece goes through
// parse_num, so an empty piece, as in "5,,9" or a trailing comma, exits with status 2. Duplicates
// are kept, and each one causes its own replacement.
std::vector<uint64_t> parse_offsets(const char* list) {
    std::vector<uint64_t> out;
    std::string s(list);
    size_t at = 0;
    while (true) {
        size_t comma = s.find(',', at);
        std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        out.push_back(parse_num(one.c_str(), "snapshot offset", 0, ~0UL));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Compresses (when asked), snapshots and decodes `t`, which the decoded
// terminal then replaces, with the scrollback budget set again.
void replace_by_snapshot(GhosttyTerminal& t, bool compress, uint64_t budget) {
    // Steps the compression until the result is no longer PENDING, so the snapshot is taken of a
    // fully compressed history.
    if (compress) {
        GhosttyTerminalCompressionResult r = GHOSTTY_TERMINAL_COMPRESSION_PENDING;
        while (r == GHOSTTY_TERMINAL_COMPRESSION_PENDING)
            check(ghostty_terminal_compress_step(t, GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL, &r),
                  "ghostty_terminal_compress_step");
    }
    uint8_t* snap = nullptr;
    size_t len = 0;
    check(ghostty_snapshot_encode_alloc(t, nullptr, &snap, &len), "ghostty_snapshot_encode_alloc");
    GhosttySnapshotDecoder d = nullptr;
    check(ghostty_snapshot_decoder_new_buf(nullptr, &d, snap, len),
          "ghostty_snapshot_decoder_new_buf");
    GhosttyTerminal restored = nullptr;
    check(ghostty_snapshot_decoder_decode(d, &restored), "ghostty_snapshot_decoder_decode");
    ghostty_snapshot_decoder_free(d);
    ghostty_free(nullptr, snap, len);
    // Sets the budget again on the decoded terminal so it matches the one main chose. Only after
    // that is the old terminal freed; because t is a reference, the caller goes on with the
    // decoded one.
    check(ghostty_terminal_set(restored, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget),
          "scrollback budget");
    ghostty_terminal_free(t);
    t = restored;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long history = 0;
    bool want_history = false;
    bool compress = false;
    std::vector<uint64_t> snapshot_at;
    std::vector<const char*> pos;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // A bare --scrollback means 1000 history rows, while --scrollback=N accepts 0 to
        // 10,000,000. A value of 0 prints no history.
        if (std::strcmp(a, "--scrollback") == 0) {
            want_history = true;
            history = 1000;
        } else if (std::strncmp(a, "--scrollback=", 13) == 0) {
            want_history = true;
            history = parse_num(a + 13, "scrollback line count", 0, 10000000);
        } else if (std::strncmp(a, "--snapshot-at=", 14) == 0) {
            // A repeated --snapshot-at replaces the earlier list; it does not add to it.
            snapshot_at = parse_offsets(a + 14);
        } else if (std::strcmp(a, "--compress") == 0) {
            compress = true;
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
    // The budget never drops below 10,000,000 bytes. For 80 columns and 1000 rows, 1000 * (80*16 +
    // 256) * 2 = 3,072,000, so the floor stays. For 200 columns and 10,000 rows, the need is
    // 69,120,000, which becomes the budget.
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
    uint64_t fed = 0;
    size_t next_cut = 0;
    // Each chunk is written in pieces, split at the offsets inside it, including an offset exactly
    // at its end. With an offset of 70,000, the second chunk (fed = 65,536) writes 4,464 bytes,
    // swaps the terminal, then writes the other 61,072. An empty FILE never enters this loop.
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        size_t done = 0;
        while (next_cut < snapshot_at.size() && snapshot_at[next_cut] <= fed + n) {
            // Because the offsets are sorted, upto never falls below done. A duplicate offset
            // writes zero bytes and swaps again.
            auto upto = size_t(std::max(snapshot_at[next_cut], fed + done) - fed);
            ghostty_terminal_vt_write(t, chunk + done, upto - done);
            done = upto;
            replace_by_snapshot(t, compress, budget);
            next_cut++;
        }
        ghostty_terminal_vt_write(t, chunk + done, n - done);
        fed += n;
    }
    // offsets at or past the end
    for (; next_cut < snapshot_at.size(); next_cut++) replace_by_snapshot(t, compress, budget);
    if (std::ferror(in)) {
        std::fprintf(stderr, "%s: %s: read error\n", kProg, path);
        return 2;
    }
    if (in != stdin) std::fclose(in);

    // Prints the oldest history rows first, limited to the last `history` rows. With 1500 rows of
    // scrollback and N = 1000, rows 500 to 1499 print; with 300 rows, all 300 print.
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
    // The row (cy) is printed before the column (cx).
    std::printf("cursor: %u,%u\n", unsigned(cy), unsigned(cx));
    ghostty_terminal_free(t);
    // If flushing or writing stdout fails, the run ends with status 4, so a truncated listing is
    // not taken as success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 4;
    return 0;
}

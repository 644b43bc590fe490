// Snapshots and compression of a session with 10,000 rows of coloured
// scrollback at 80 columns (a log with timestamps, levels, palette,
// 256-colour and RGB colours). Targets: a snapshot of at most 1 MB that
// encodes and decodes in under 5 ms, and resident bytes that fall at least
// 4x when the history is compressed. Reported as counters:
//   snapshot_bytes      size of the snapshot
//   resident_before     resident bytes of the primary screen, uncompressed
//   resident_after      the same after a complete compression pass
//   fall                resident_before / resident_after
// BM_SnapshotEncodeTwice also reports the first and the second encode of a
// session whose history is not compressed yet, and resident bytes between the
// two encodes and a compression pass and after the pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "vt/ghostty_vt.h"

namespace {

constexpr int kRows = 10000;

// One log line that fits in 80 columns.
std::string log_line(std::mt19937& rng, int i) {
    static const char* const kWords[] = {"session", "client", "render", "socket",
                                         "worker",  "frame",  "queue"};
    char head[160];
    std::snprintf(head, sizeof head,
                  "\x1b[2m12:%02d:%02d.%03u\x1b[0m \x1b[%um%-5s\x1b[0m \x1b[38;5;%umworker-%u"
                  "\x1b[0m:",
                  (i / 60) % 60, i % 60, unsigned(rng() % 1000), 31 + unsigned(rng() % 6),
                  rng() % 4 ? "INFO" : "WARN", 16 + unsigned(rng() % 24), unsigned(rng() % 8));
    std::string out = head;
    size_t visible = 31;
    for (unsigned k = 0, n = 3 + rng() % 7; k < n; k++) {
        const char* w = kWords[rng() % 7];
        visible += 1 + std::char_traits<char>::length(w);
        if (visible > 79) break;
        out += ' ';
        if (k == 2) out += "\x1b[38;2;250;128;64m";
        out += w;
        if (k == 2) out += "\x1b[39m";
    }
    return out + "\r\n";
}

GhosttyTerminal coloured_session() {
    GhosttyTerminal t = nullptr;
    ghostty_terminal_new(nullptr, &t, 80, 24);
    std::mt19937 rng(1);
    std::string log;
    for (int i = 0; i < kRows + 24; i++) log += log_line(rng, i);
    ghostty_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(log.data()), log.size());
    return t;
}

void compress_all(GhosttyTerminal t) {
    GhosttyTerminalCompressionResult r = GHOSTTY_TERMINAL_COMPRESSION_PENDING;
    while (r == GHOSTTY_TERMINAL_COMPRESSION_PENDING)
        ghostty_terminal_compress_step(t, GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL, &r);
}

uint64_t resident(GhosttyTerminal t) {
    GhosttyTerminalMemoryUsage m{};
    m.size = sizeof m;
    ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m);
    return m.primary_resident_bytes + m.alternate_resident_bytes;
}

// Encode and decode of the whole session; `compressed`: after an idle
// compression pass (as a session is when a client attaches late).
void BM_SnapshotEncodeDecode(benchmark::State& state) {
    GhosttyTerminal t = coloured_session();
    if (state.range(0)) compress_all(t);
    size_t bytes = 0;
    for (auto _ : state) {
        uint8_t* buf = nullptr;
        size_t len = 0;
        ghostty_snapshot_encode_alloc(t, nullptr, &buf, &len);
        GhosttySnapshotDecoder d = nullptr;
        ghostty_snapshot_decoder_new_buf(nullptr, &d, buf, len);
        GhosttyTerminal back = nullptr;
        if (ghostty_snapshot_decoder_decode(d, &back) != GHOSTTY_SUCCESS)
            state.SkipWithError("decode failed");
        ghostty_snapshot_decoder_free(d);
        ghostty_terminal_free(back);
        ghostty_free(nullptr, buf, len);
        bytes = len;
    }
    state.counters["snapshot_bytes"] = double(bytes);
    ghostty_terminal_free(t);
}
BENCHMARK(BM_SnapshotEncodeDecode)
    ->ArgName("compressed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_SnapshotEncode(benchmark::State& state) {
    GhosttyTerminal t = coloured_session();
    if (state.range(0)) compress_all(t);
    for (auto _ : state) {
        uint8_t* buf = nullptr;
        size_t len = 0;
        ghostty_snapshot_encode_alloc(t, nullptr, &buf, &len);
        ghostty_free(nullptr, buf, len);
    }
    ghostty_terminal_free(t);
}
BENCHMARK(BM_SnapshotEncode)->ArgName("compressed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Attaching twice to a session whose history is not compressed yet (as in the
// first seconds after output stops): two encodes of a fresh session with no
// compression step in between. Counters: first_ms and second_ms, the mean of
// each encode; resident_between, the primary and alternate screens' resident
// bytes after the two (with any packed form a snapshot keeps); resident_after,
// the same after a complete compression pass.
void BM_SnapshotEncodeTwice(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    double first = 0, second = 0;
    uint64_t between = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GhosttyTerminal t = coloured_session();
        state.ResumeTiming();
        double* spent[] = {&first, &second};
        for (double* d : spent) {
            auto start = Clock::now();
            uint8_t* buf = nullptr;
            size_t len = 0;
            ghostty_snapshot_encode_alloc(t, nullptr, &buf, &len);
            ghostty_free(nullptr, buf, len);
            *d += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        state.PauseTiming();
        between = resident(t);
        compress_all(t);
        after = resident(t);
        ghostty_terminal_free(t);
        state.ResumeTiming();
    }
    double n = double(state.iterations());
    state.counters["first_ms"] = n > 0 ? first / n : 0;
    state.counters["second_ms"] = n > 0 ? second / n : 0;
    state.counters["resident_between"] = double(between);
    state.counters["resident_after"] = double(after);
}
BENCHMARK(BM_SnapshotEncodeTwice)->Unit(benchmark::kMillisecond);

// A complete compression pass, one page per step, and what it saves.
void BM_CompressHistory(benchmark::State& state) {
    uint64_t before = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GhosttyTerminal t = coloured_session();
        before = resident(t);
        state.ResumeTiming();
        compress_all(t);
        state.PauseTiming();
        after = resident(t);
        ghostty_terminal_free(t);
        state.ResumeTiming();
    }
    state.counters["resident_before"] = double(before);
    state.counters["resident_after"] = double(after);
    state.counters["fall"] = after ? double(before) / double(after) : 0;
}
BENCHMARK(BM_CompressHistory)->Unit(benchmark::kMillisecond);

// Reading the whole compressed history back as text (each page expanded once).
void BM_FormatCompressedHistory(benchmark::State& state) {
    GhosttyTerminal t = coloured_session();
    if (state.range(0)) compress_all(t);
    for (auto _ : state) {
        GhosttyFormatter f = nullptr;
        ghostty_formatter_terminal_new(nullptr, &f, t);
        uint8_t* buf = nullptr;
        size_t len = 0;
        ghostty_formatter_format_alloc(f, nullptr, &buf, &len);
        ghostty_free(nullptr, buf, len);
        ghostty_formatter_free(f);
    }
    ghostty_terminal_free(t);
}
BENCHMARK(BM_FormatCompressedHistory)
    ->ArgName("compressed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// vt write throughput of our terminal engine and of the reference
// libghostty-vt build, on the same generated streams (plain ASCII lines,
// coloured logs with truecolor styles, full-screen TUI redraws, CJK and
// emoji), fed in 64 KiB chunks to a fresh terminal with the default
// scrollback. Ends with a table of MB/s and the ratio ours/reference (the
// median when --benchmark_repetitions is given).
//
//   vt_throughput [benchmark flags] [--file=PATH [--size=COLSxROWS]] [--dump=DIR]
//
// --file (or $VT_BENCH_FILE, with $VT_BENCH_SIZE) adds a recorded stream,
// e.g. a tests/vt/corpus case. --dump writes each generated stream to
// DIR/NAME.vt (with its size in DIR/index.tsv, a corpus for the reference
// emulators' compare-all.sh) and exits. The memory report feeds 10,000 rows of
// 80-column coloured text to an 80x24 terminal and reports what is held
// (informative only).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reference_vt.h"
#include "streams.h"

#include "vt/ghostty_vt.h"

namespace {

using vtbench::Stream;

// Bytes per write call. feed cuts every stream at the same offsets, so both engines see identical
// write boundaries.
constexpr size_t kChunk = 64 * 1024;

// One engine behind three calls, so that both are driven the same way.
struct Engine {
    // Last part of each benchmark name, as in throughput/ascii/ours. The summary looks names up by
    // "ours" and "reference".
    std::string name;
    // Returns an opaque handle that write, destroy and held_bytes then receive.
    void* (*make)(uint16_t cols, uint16_t rows);
    void (*write)(void* t, const uint8_t* data, size_t len);
    void (*destroy)(void* t);
    // Bytes the engine says it holds, or -1 when it cannot tell.
    double (*held_bytes)(void* t);
};

// Set in main before reference_engine is called. The lambdas read this global instead of
// capturing, so they can convert to plain function pointers.
const vtbench::ReferenceVt* g_reference = nullptr;

// held_bytes always returns -1 here, so the memory benchmark records only RSS figures for this
// engine.
Engine reference_engine() {
    return {"reference", [](uint16_t c, uint16_t r) { return g_reference->make(c, r); },
            [](void* t, const uint8_t* d, size_t n) { g_reference->write(t, d, n); },
            [](void* t) { g_reference->destroy(t); }, [](void*) { return -1.0; }};
}

// Creates a terminal with the scrollback byte budget vtbench::kScrollbackBytes and aborts the
// process if creation or the setting fails.
Engine our_engine() {
    return {"ours",
            [](uint16_t c, uint16_t r) -> void* {
                GhosttyTerminal t = nullptr;
                if (ghostty_terminal_new(nullptr, &t, c, r) != GHOSTTY_SUCCESS || !t) std::abort();
                uint64_t budget = vtbench::kScrollbackBytes;
                if (ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget) !=
                    GHOSTTY_SUCCESS)
                    std::abort();
                return t;
            },
            [](void* t, const uint8_t* d, size_t n) {
                ghostty_terminal_vt_write(static_cast<GhosttyTerminal>(t), d, n);
            },
            [](void* t) { ghostty_terminal_free(static_cast<GhosttyTerminal>(t)); },
            [](void* t) {
                GhosttyTerminalMemoryUsage m{};
                // The struct carries its own size, which is set before the query.
                m.size = sizeof m;
                if (ghostty_terminal_get(static_cast<GhosttyTerminal>(t),
                                         GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m) != GHOSTTY_SUCCESS)
                    return -1.0;
                // Primary plus alternate screen resident bytes, or -1 above if the query fails.
                return static_cast<double>(m.primary_resident_bytes + m.alternate_resident_bytes);
            }};
}

// The last chunk is the remainder. A 4 MiB stream is 64 full chunks, and a 100,000-byte one is
// 65,536 + 34,464.
void feed(const Engine& e, void* t, const std::string& bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t off = 0; off < bytes.size(); off += kChunk)
        e.write(t, p + off, std::min(kChunk, bytes.size() - off));
}

// Timing is paused for terminal creation and destruction. Each iteration therefore times only the
// feeding of the whole stream into a fresh terminal.
void throughput(benchmark::State& state, const Engine& e, const Stream& s) {
    for (auto _ : state) {
        state.PauseTiming();
        void* t = e.make(s.cols, s.rows);
        state.ResumeTiming();
        feed(e, t, s.bytes);
        state.PauseTiming();
        e.destroy(t);
        state.ResumeTiming();
    }
    // iterations times stream size gives the library the total bytes processed, from which it
    // reports bytes_per_second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.bytes.size()));
    // The label shows the terminal size.
    state.SetLabel(std::to_string(s.cols) + "x" + std::to_string(s.rows));
}

// The second field of /proc/self/statm is resident pages, scaled here by the page size. The result
// is 0 if the file cannot be opened or parsed.
double resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

constexpr size_t kMemoryRows = 10000;

// Registered with one iteration, so the counters describe one terminal. malloc_trim first returns
// free heap pages so the before reading starts low. The delta covers creation plus feeding, and
// the terminal is destroyed only after it is read.
void memory(benchmark::State& state, const Engine& e, const std::string& rows) {
    for (auto _ : state) {
        malloc_trim(0);
        double before = resident_bytes();
        void* t = e.make(80, 24);
        feed(e, t, rows);
        double after = resident_bytes();
        state.counters["rss_delta_bytes"] = after - before;
        if (double held = e.held_bytes(t); held >= 0) state.counters["held_bytes"] = held;
        state.counters["rss_bytes_per_row"] = (after - before) / kMemoryRows;
        e.destroy(t);
    }
}

// Collects MB/s per benchmark while the console reporter prints as usual.
class Collector : public benchmark::ConsoleReporter {
  public:
    // Colour is used only when stdout is a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    // Failed runs are skipped. A per-iteration bytes_per_second goes to samples, and a median
    // aggregate (present with repetitions) goes to medians, both divided by 1e6 to give MB.
    // Console output then proceeds as usual.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                if (run.run_type == Run::RT_Iteration)
                    samples[name].push_back(it->second.value / 1e6);
                else if (run.aggregate_name == "median")
                    medians[name] = it->second.value / 1e6;
            }
            // Keeps the last per-iteration or median value under the key "NAME COUNTER".
            for (const char* key : {"held_bytes", "rss_delta_bytes"}) {
                auto m = run.counters.find(key);
                if (m != run.counters.end() &&
                    (run.run_type == Run::RT_Iteration || run.aggregate_name == "median"))
                    memory[name + " " + key] = m->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // MB/s of a benchmark: the median over its repetitions, or -1.
    double mbps(const std::string& name) const {
        // A recorded median wins. Otherwise the samples' median is used, averaging the middle two
        // for an even count: 10, 20, 30, 40 gives 25.
        if (auto m = medians.find(name); m != medians.end()) return m->second;
        auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return -1;
        // Sorts a copy, since the method is const.
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> medians;
    std::map<std::string, double> memory;
};

// Accepts COLSxROWS, such as "120x40", with both values from 1 to 4096, and ignores anything after
// the rows. On failure cols and rows are left untouched.
bool parse_size(const std::string& text, uint16_t* cols, uint16_t* rows) {
    unsigned c = 0, r = 0;
    char x = 0;
    if (std::sscanf(text.c_str(), "%u%c%u", &c, &x, &r) != 3 || x != 'x' || c == 0 || r == 0 ||
        c > 4096 || r > 4096)
        return false;
    *cols = static_cast<uint16_t>(c);
    *rows = static_cast<uint16_t>(r);
    return true;
}

// Writes DIR/index.tsv and each stream as DIR/cases/NAME.vt, without creating any directory. It
// stops with false at the first stream file that cannot be written, and otherwise returns the
// state of the index stream.
bool dump_streams(const std::vector<Stream>& streams, const std::string& dir) {
    std::ofstream index(dir + "/index.tsv");
    index << "name\tcols\trows\n";
    for (const Stream& s : streams) {
        std::ofstream out(dir + "/cases/" + s.name + ".vt", std::ios::binary);
        out.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
        index << s.name << '\t' << s.cols << '\t' << s.rows << '\n';
        if (!out) {
            std::fprintf(stderr, "vt_throughput: cannot write %s/cases/%s.vt\n", dir.c_str(),
                         s.name.c_str());
            return false;
        }
    }
    return static_cast<bool>(index);
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags the library recognises from argv. Any argument left must be
    // --file, --size or --dump, or the program exits with status 2.
    benchmark::Initialize(&argc, argv);
    std::string file, size = "80x24", dump;
    // Environment values act as defaults, and command-line flags override them.
    if (const char* f = std::getenv("VT_BENCH_FILE"); f && *f) file = f;
    if (const char* s = std::getenv("VT_BENCH_SIZE"); s && *s) size = s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--file=", 0) == 0) {
            file = a.substr(7);
        } else if (a.rfind("--size=", 0) == 0) {
            size = a.substr(7);
        } else if (a.rfind("--dump=", 0) == 0) {
            dump = a.substr(7);
        } else {
            std::fprintf(stderr, "vt_throughput: unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    // static, because the registered lambdas keep references to these elements until the
    // benchmarks run. The file stream is appended before any reference is taken.
    static std::vector<Stream> streams = vtbench::generated_streams();
    // --dump writes the generated streams and exits without running any benchmark.
    if (!dump.empty()) return dump_streams(streams, dump) ? 0 : 1;
    if (!file.empty()) {
        Stream s;
        if (!parse_size(size, &s.cols, &s.rows)) {
            std::fprintf(stderr, "vt_throughput: bad size %s (want COLSxROWS)\n", size.c_str());
            return 2;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vt_throughput: cannot read %s\n", file.c_str());
            return 2;
        }
        // Reads the whole file as bytes. An empty file stays an empty stream, because the repeat
        // loop needs non-empty bytes.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Repeat a short recording so that one pass is at least 1 MB.
        s.bytes = bytes;
        while (!bytes.empty() && s.bytes.size() < (1u << 20)) s.bytes += bytes;
        // With no '/', npos + 1 wraps to 0 and the whole path is kept.
        std::string base = file.substr(file.find_last_of('/') + 1);
        s.name = "file:" + base;
        streams.push_back(std::move(s));
    }

    // static for the same reason as streams. Every push_back happens before registration, so the
    // references stay valid.
    static std::vector<Engine> engines;
    engines.push_back(our_engine());
    std::string why;
    // On failure, why holds the reason and only our engine is benchmarked.
    g_reference = vtbench::ReferenceVt::get(&why);
    if (g_reference) {
        engines.push_back(reference_engine());
        std::fprintf(stderr, "vt_throughput: reference libghostty-vt %s\n",
                     g_reference->version().c_str());
    } else {
        std::fprintf(stderr, "vt_throughput: reference not loaded: %s\n", why.c_str());
    }

    // One real-time benchmark per stream and engine, named throughput/STREAM/ENGINE.
    for (const Stream& s : streams)
        for (const Engine& e : engines)
            benchmark::RegisterBenchmark(("throughput/" + s.name + "/" + e.name).c_str(),
                                         [&e, &s](benchmark::State& st) { throughput(st, e, s); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    // 10,000 rows of 80 columns, built once and kept static because the memory lambdas reference
    // it.
    static const std::string rows = vtbench::coloured_rows(kMemoryRows, 80);
    for (const Engine& e : engines)
        benchmark::RegisterBenchmark(("memory/10000_rows_80x24/" + e.name).c_str(),
                                     [&e](benchmark::State& st) { memory(st, e, rows); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);

    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The summary reads medians from the reporter after all runs have finished.
    std::printf("\n%-26s %12s %12s %14s\n", "stream", "ours MB/s", "ref MB/s", "ours/reference");
    for (const Stream& s : streams) {
        auto find = [&](const char* engine) {
            return reporter.mbps("throughput/" + s.name + "/" + engine);
        };
        double ours = find("ours"), ref = find("reference");
        // Skipped when neither engine produced a result, for example when --benchmark_filter
        // excluded them.
        if (ours < 0 && ref < 0) continue;
        // "-" marks a missing value. The ratio needs our value and a positive reference value.
        auto cell = [](double v, const char* fmt) {
            char buf[32] = "-";
            if (v >= 0) std::snprintf(buf, sizeof buf, fmt, v);
            return std::string(buf);
        };
        std::printf("%-26s %12s %12s %14s\n", s.name.c_str(), cell(ours, "%.1f").c_str(),
                    cell(ref, "%.1f").c_str(),
                    cell(ours >= 0 && ref > 0 ? ours / ref : -1, "%.2f").c_str());
    }
    // Each memory counter also prints its share per row of kMemoryRows.
    for (const auto& [key, value] : reporter.memory)
        std::printf("%s: %.0f bytes (%.0f per row)\n", key.c_str(), value, value / kMemoryRows);
    benchmark::Shutdown();
    return 0;
}

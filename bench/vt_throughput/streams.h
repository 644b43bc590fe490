// Deterministic terminal output streams for the throughput benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtbench {

struct Stream {
    std::string name;
    uint16_t cols = 80;
    uint16_t rows = 24;
    std::string bytes;
};

// Each generator returns about `target` bytes (whole lines or frames).
std::string ascii_lines(size_t target);
std::string colour_logs(size_t target);
std::string tui_redraws(size_t target, uint16_t cols, uint16_t rows);
std::string cjk_emoji(size_t target);
// `rows` lines of `cols` printable columns, each line in its own colours.
std::string coloured_rows(size_t rows, uint16_t cols);

// The generated streams (a few MB each), in benchmark order.
std::vector<Stream> generated_streams();

}  // namespace vtbench

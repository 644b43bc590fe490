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
// Numbered lines, like the output of `seq`: "1", "2", ... each ended by CR LF.
std::string numbered_lines(size_t target);
// Program output as a terminal shows it: compiler diagnostics and test runner
// lines in SGR colours, log lines with truecolor tags, text with wide glyphs,
// and progress lines redrawn in place with CR and EL before they are left.
std::string program_output(size_t target);
// `rows` lines of `cols` printable columns, each line in its own colours.
std::string coloured_rows(size_t rows, uint16_t cols);

// The stream called `name` (as in generated_streams) of about `target`
// bytes, with its terminal size; false for an unknown name.
bool make_stream(const std::string& name, size_t target, Stream* out);

// The generated streams (a few MB each), in benchmark order.
std::vector<Stream> generated_streams();

}  // namespace vtbench

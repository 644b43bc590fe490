// The usage text and the one way every command reports a failure.
#pragma once

#include <cstdio>
#include <string_view>

#include "util/result.h"

namespace dera {

// The topic URL that the usage text and the alerts command show as an example.
inline constexpr std::string_view kExampleTopicUrl = "https://ntfy.sh/your-topic";

// The usage text, lines joined by single newlines, with no newline after the last.
std::string_view usage_text();

// Writes the usage text and one newline to `out` (stdout or stderr). False when the
// text could not be written whole.
bool print_usage(FILE* out);

// Writes "dera: {message}" and a newline to stderr and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);
// `fail` with the error's display text.
[[noreturn]] void fail_io(const Error& error);

// Writes `text` whole to stdout; a failure (a closed stdout, say) ends the process
// through `fail`, so that a command that could not print never ends with status 0.
void print_out(std::string_view text);

}  // namespace dera

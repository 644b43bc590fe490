/*
 * Answers a daemon's takeover query. The second word must parse as a number equal to
 * kHandoffFormat, or the process fails with format_refusal. With "read", handoff_check(0) parses
 * the handoff from descriptor 0 and its session and byte counts are printed; otherwise
 * format_takes_over_answer is printed.
 */
#include "main/handoff_check_command.h"

#include "handoff/handoff_check.h"
#include "handoff/handoff_format.h"
#include "main/usage.h"
#include "util/helpers.h"

namespace dera {

void run_handoff_check_command(const CliOptions& options) {
    const auto& words = options.positionals;
    const auto format = words.size() >= 2 ? parse_u32(words[1]) : std::nullopt;
    if (!format) fail("which handoff format?");
    if (*format != kHandoffFormat) fail(format_refusal(*format));
    if (words.size() >= 3 && words[2] == "read") {
        auto counts = handoff_check(0);
        if (!counts) fail("the handoff can't be read: " + counts.error().text());
        print_out(format_handoff_check_answer(counts->sessions, counts->bytes) + "\n");
        return;
    }
    print_out(format_takes_over_answer(*format) + "\n");
}

}  // namespace dera

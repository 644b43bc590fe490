// Running a short-lived helper program (curl) with its standard input, output and
// error as pipes: the input is written, both outputs are read together (so a full
// stderr never stalls it), all within one deadline, past which the program is killed
// and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace dera {

// At most this much of each output is kept; the rest is read and dropped.
inline constexpr size_t kMaxHelperOutput = 64 * 1024;

struct HelperRun {
    std::string out;         // up to kMaxHelperOutput bytes of stdout
    std::string err;         // up to kMaxHelperOutput bytes of stderr
    bool timed_out = false;  // killed at the deadline
    int wait_status = 0;     // as waitpid gives it (when not timed out)
};

// Starts `program` (looked up on PATH, this process's environment and folder) with
// `args` (argv[0] included) in a process group of its own. Only descriptors 0 to 2 reach
// it. The start happens under the process-wide descriptor lock, held only while the
// pipes are made and the program spawned. An error when it cannot be started or waited
// for; a run killed at the deadline is no error (timed_out).
Result<HelperRun> run_helper(const char* program, std::span<const std::string> args,
                             std::string_view input, std::chrono::milliseconds deadline);

}  // namespace dera

// Running a short-lived child program to its end: started under the process-wide
// descriptor lock with close-on-exec pipes, as the leader of a process group of its own,
// its input written and its output read together within one deadline, past which the
// whole group is killed and the child reaped. Every child started here and not yet
// reaped is listed in a registry, so that an upgrade can hand the running ones to the
// next executable and stop the rest before its exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace dera {

// At most this much of each output is kept unless a run says otherwise.
inline constexpr size_t kMaxChildOutput = 64 * 1024;

struct ChildSpec {
    // A path; with `search_path`, a name looked up on PATH as the shell would.
    std::string program;
    bool search_path = false;
    // Argument 0 included.
    std::vector<std::string> argv;
    // Standard input: a duplicate of `input_fd` when it is 0 or more, else a pipe that
    // is given `input` and then closed, else (no input) /dev/null.
    int input_fd = -1;
    std::string_view input;
    // Standard error into the same pipe as standard output (it all arrives in `out`).
    bool merge_stderr = false;
    // Of each output at most this much is kept; the rest is read and dropped, or, with
    // `stop_past_max`, the child is killed as soon as more has arrived.
    size_t max_output = kMaxChildOutput;
    bool stop_past_max = false;
    // The run ends at the child's exit, with what its outputs hold then; with this, it
    // ends only once both outputs have also reached their end (nothing else holds them).
    bool until_output_ends = false;
    std::chrono::milliseconds deadline{0};
};

struct ChildRun {
    std::string out;         // standard output (and error, when merged)
    std::string err;         // standard error, when not merged
    bool past_max = false;   // more than max_output arrived on an output
    bool timed_out = false;  // still running (or its output still open) at the deadline
    // Set when waiting for the child failed; it is gone (reaped) either way.
    std::optional<Error> wait_failed;
    int wait_status = 0;  // as waitpid gives it, after an exit within the deadline
};

// Runs the child as `spec` says. The environment and working folder are this process's;
// only descriptors 0 to 2 reach the child, with default signal dispositions and no signal
// blocked. The descriptor lock is held only while the pipes are made and the child
// started. An error only when it could not be started ("a NUL in the path", "a NUL in an
// argument", or the system's error); otherwise the run says how it ended. When this
// returns the child has been reaped, and killed first (with its whole group) if needed.
Result<ChildRun> run_child(const ChildSpec& spec);

// The children `run_child` has started and not yet reaped.
std::vector<pid_t> unreaped_children();

// Kills (with their groups) and reaps every unreaped child of `run_child` that is not in
// `keep`; the runs waiting for them end with `wait_failed`. The caller holds `fd_mutex`
// (so no new child starts until it lets go): meant for the moment before an exec, after
// which no one would reap them. It waits for each to end, without the registry's lock.
void stop_children_except(std::span<const pid_t> keep);

// "exit status: 7", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string wait_status_text(int wait_status);

}  // namespace dera

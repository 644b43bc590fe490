/*
 * Both sides of the handoff check. The answering side reads the handoff from its own copy of a
 * descriptor, rebuilds and frees each session's terminal, and reports counts in a one-line answer
 * built by the format functions. The asking side runs the candidate executable as a child with its
 * output and errors merged into one capped, time-limited text. parse_handoff_check_answer then
 * picks the first line that matches an answer, and check_handoff_read compares the counts with
 * those of the file that was written. The answer texts and parse_line must stay in step, or the
 * asking side sees no answer at all.
 */
#include "handoff/handoff_check.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "handoff/handoff_format.h"
#include "handoff/handoff_terminal.h"
#include "process/child_run.h"
#include "term/terminal.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/version.h"
#include "util/white_space.h"

namespace dera {

namespace {

constexpr std::string_view kFailPrefix = "dera: ";

// Accepts "dera ", then a version word up to the next space, then exactly one of two tails. For
// example, "dera 2.0 read the handoff: 3 session(s), 4096 bytes" gives Read{3, 4096}. The
// takes-over tail is accepted only for format 1 and carries zero counts.
std::optional<CheckAnswer> parse_line(std::string_view line) {
    if (!line.starts_with("dera ")) return std::nullopt;
    line.remove_prefix(5);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(space + 1);
    if (rest == "takes over from handoff format 1") {
        return CheckAnswer{CheckAnswer::Kind::TakesOver, 0, 0};
    }
    constexpr std::string_view kRead = "read the handoff: ";
    constexpr std::string_view kMiddle = " session(s), ";
    constexpr std::string_view kEnd = " bytes";
    if (!rest.starts_with(kRead) || !rest.ends_with(kEnd)) return std::nullopt;
    // The text between "read the handoff: " and " bytes", which must hold two decimal numbers
    // joined by " session(s), ".
    std::string_view numbers = rest.substr(kRead.size(), rest.size() - kRead.size() - kEnd.size());
    const size_t middle = numbers.find(kMiddle);
    if (middle == std::string_view::npos) return std::nullopt;
    const auto sessions = parse_u64_decimal(numbers.substr(0, middle));
    const auto bytes = parse_u64_decimal(numbers.substr(middle + kMiddle.size()));
    if (!sessions || !bytes) return std::nullopt;
    return CheckAnswer{CheckAnswer::Kind::Read, *sessions, *bytes};
}

}  // namespace

Result<HandoffCounts> handoff_check(int fd, const RebuiltObserver& rebuilt) {
    // The copy is at least 3 and close-on-exec. read_handoff closes whatever it is given, so it
    // closes the copy and leaves `fd` (standard input by default) open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return Error::last_os();
    auto handoff = read_handoff(own);
    if (!handoff) return std::move(handoff).error();
    for (const auto& s : handoff->sessions) {
        // Whatever comes back is freed at once; a failure does not change the answer.
        const RebuiltTerminal terminal = rebuild_terminal(s);
        if (rebuilt) rebuilt(s, terminal);
    }
    // The byte count is the whole file's length, magic included, as parse_all records it.
    return HandoffCounts{handoff->sessions.size(), handoff->byte_count};
}

std::string format_handoff_check_answer(uint64_t sessions, uint64_t bytes) {
    return std::string("dera ") + version_string() +
           " read the handoff: " + std::to_string(sessions) + " session(s), " +
           std::to_string(bytes) + " bytes";
}

std::string format_takes_over_answer(uint32_t format) {
    return std::string("dera ") + version_string() + " takes over from handoff format " +
           std::to_string(format);
}

// The answer parse_line cannot read, so the asking side sees Kind::None and refuses the
// executable.
std::string format_refusal(uint32_t format) {
    return std::string("dera ") + version_string() + " reads handoff formats up to " +
           std::to_string(kHandoffFormat) + ", not " + std::to_string(format);
}

Result<std::string> run_handoff_check(std::string_view path_text, std::optional<int> handoff_fd,
                                      std::chrono::milliseconds limit) {
    const std::string path(path_text);
    auto cant_run = [&](const Error& e) {
        return Error::other("can't run " + path + ": " + e.text());
    };
    // Checked before anything runs, so the executable that runs is the one named, with no search.
    if (path.empty() || path[0] != '/') {
        return Error::other("can't run " + path + ": not an absolute path");
    }
    if (path.find('\0') != std::string::npos) {
        return cant_run(Error::invalid_input("a NUL in the path"));
    }

    if (handoff_fd && *handoff_fd < 0) return cant_run(Error::os(EBADF));

    // Standard output and error share one pipe: the answer and any message come as one
    // text. The run ends once the child has exited and nothing holds the pipe any more.
    ChildSpec spec;
    spec.program = path;
    spec.argv = {path, "handoff-check", "1"};
    if (handoff_fd) spec.argv.emplace_back("read");
    // -1 when there is no file to read.
    spec.input_fd = handoff_fd.value_or(-1);
    spec.merge_stderr = true;
    spec.max_output = kMaxCheckAnswer;
    // An answer longer than kMaxCheckAnswer ends the run, and the executable is refused whatever
    // its exit status.
    spec.stop_past_max = true;
    spec.until_output_ends = true;
    spec.deadline = limit;
    auto run = run_child(spec);
    if (!run) return cant_run(run.error());
    // Past-max is tested before timeout and status, so an executable that talks too much is always
    // refused as a foreign one.
    if (run->past_max) return Error::other(path + " doesn't answer as ruxd does");
    if (run->timed_out || run->wait_failed) return Error::other(path + " didn't answer");
    const std::string& bytes = run->out;
    const int status = run->wait_status;

    // Output that is not valid UTF-8 is made readable rather than failing.
    const std::string text = utf8_lossy(bytes);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
    std::string owned(trim_white_space(text));
    while (std::string_view(owned).starts_with(kFailPrefix)) owned.erase(0, kFailPrefix.size());
    if (owned.empty()) {
        return Error::other(path + " can't take over from this ruxd (" + wait_status_text(status) +
                            ")");
    }
    return Error::other(path + " can't take over: " + owned);
}

CheckAnswer parse_handoff_check_answer(std::string_view output) {
    size_t start = 0;
    // `<=` lets a last line without a newline, or an empty output, be looked at once. After the
    // last line, `start` is size + 1 and the loop ends.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = trim_white_space(output.substr(start, end - start));
        if (auto answer = parse_line(line)) return *answer;
        start = end + 1;
    }
    return CheckAnswer{};
}

Result<void> check_handoff_read(std::string_view path, int handoff_fd, uint64_t sessions,
                                uint64_t bytes, std::chrono::milliseconds limit) {
    auto output = run_handoff_check(path, handoff_fd, limit);
    if (!output) return std::move(output).error();
    const CheckAnswer answer = parse_handoff_check_answer(*output);
    switch (answer.kind) {
        case CheckAnswer::Kind::None:
            return Error::other(std::string(path) + " doesn't answer as ruxd does");
        // An executable that answers only that it takes over is accepted without a count check.
        case CheckAnswer::Kind::TakesOver:
            return {};
        case CheckAnswer::Kind::Read:
            // Both counts must match exactly. For example, if 2 sessions were written in 5000
            // bytes and the child found 2 in 4999, the error reads "read the handoff wrong: 2
            // session(s) in 4999 bytes, of 2 in 5000".
            if (answer.sessions == sessions && answer.bytes == bytes) return {};
            return Error::other(std::string(path) +
                                " read the handoff wrong: " + std::to_string(answer.sessions) +
                                " session(s) in " + std::to_string(answer.bytes) + " bytes, of " +
                                std::to_string(sessions) + " in " + std::to_string(bytes));
    }
    return {};
}

}  // namespace dera

#include "handoff/handoff_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "handoff/handoff_format.h"
#include "pty/spawn.h"
#include "term/terminal.h"
#include "util/fd.h"
#include "util/helpers.h"
#include "util/thread.h"
#include "util/utf8.h"
#include "util/version.h"
#include "util/white_space.h"

extern char** environ;

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kExitPoll = std::chrono::microseconds(200);
constexpr std::string_view kFailPrefix = "dera: ";

// The one-shot channel from the "dera-check" thread: the bytes it read, once.
struct CheckChannel {
    std::mutex mutex;
    std::condition_variable cond;
    bool sent = false;
    bool sender_gone = false;
    std::string bytes;
};

void read_answer(int fd, const std::shared_ptr<CheckChannel>& channel) {
    UniqueFd pipe(fd);
    std::string bytes;
    char piece[1024];
    while (bytes.size() <= kMaxCheckAnswer) {
        const size_t want = std::min(sizeof piece, kMaxCheckAnswer + 1 - bytes.size());
        const ssize_t n = ::read(pipe.get(), piece, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(piece, static_cast<size_t>(n));
    }
    pipe.reset();
    {
        std::lock_guard lock(channel->mutex);
        channel->bytes = std::move(bytes);
        channel->sent = true;
    }
    channel->cond.notify_all();
}

// The child leads a process group of its own: whatever it started goes with it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) text += " (SIG" + std::string(abbrev) + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
}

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
    std::string_view numbers = rest.substr(kRead.size(), rest.size() - kRead.size() - kEnd.size());
    const size_t middle = numbers.find(kMiddle);
    if (middle == std::string_view::npos) return std::nullopt;
    const auto sessions = parse_u64_decimal(numbers.substr(0, middle));
    const auto bytes = parse_u64_decimal(numbers.substr(middle + kMiddle.size()));
    if (!sessions || !bytes) return std::nullopt;
    return CheckAnswer{CheckAnswer::Kind::Read, *sessions, *bytes};
}

// The child, started with the descriptor lock held so that it inherits nothing another
// thread has just made and not yet marked close-on-exec.
Result<pid_t> start_child(const std::string& path, bool read, int stdin_fd, int out_fd) {
    std::vector<std::string> texts = {path, "handoff-check", "1"};
    if (read) texts.emplace_back("read");
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return Error::os(rc);
    int rc = ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    posix_spawnattr_t attributes;
    if (rc == 0) rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return Error::os(rc);
    }
    rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (rc == 0) {
        std::lock_guard lock(fd_mutex);
        rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::os(rc);
    return pid;
}

}  // namespace

Result<HandoffCounts> handoff_check(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return Error::last_os();
    auto handoff = read_handoff(own);
    if (!handoff) return std::move(handoff).error();
    for (const auto& s : handoff->sessions) {
        const uint16_t cols = s.cols == 0 ? 1 : s.cols;
        const uint16_t rows = s.rows == 0 ? 1 : s.rows;
        // Whatever comes back is freed at once; a failure does not change the answer.
        (void)restore_terminal(s.snapshot, s.scrollback, cols, rows, s.cell_w, s.cell_h);
    }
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
    if (path.empty() || path[0] != '/') {
        return Error::other("can't run " + path + ": not an absolute path");
    }
    if (path.find('\0') != std::string::npos) {
        return cant_run(Error::invalid_input("a NUL in the path"));
    }

    auto pipe = pipe_cloexec();
    if (!pipe) return cant_run(pipe.error());
    UniqueFd input;
    if (handoff_fd) {
        input.reset(::fcntl(*handoff_fd, F_DUPFD_CLOEXEC, 3));
    } else {
        input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    if (!input) return cant_run(Error::last_os());

    auto child = start_child(path, handoff_fd.has_value(), input.get(), pipe->write_end.get());
    if (!child) return cant_run(child.error());
    const pid_t pid = *child;
    input.reset();
    pipe->write_end.reset();

    auto channel = std::make_shared<CheckChannel>();
    const int read_fd = pipe->read_end.release();
    auto reader = spawn_detached("dera-check", kStack64K,
                                 [read_fd, channel] { read_answer(read_fd, channel); });
    if (!reader) ::close(read_fd);  // the body never ran: its descriptor is ours to close

    const auto deadline = Clock::now() + limit;
    std::string bytes;
    bool arrived = false;
    if (reader) {
        std::unique_lock lock(channel->mutex);
        arrived = channel->cond.wait_until(lock, deadline, [&] { return channel->sent; });
        if (arrived) bytes = std::move(channel->bytes);
    }
    if (!arrived) {
        kill_and_reap(pid);
        return Error::other(path + " didn't answer");
    }
    if (bytes.size() > kMaxCheckAnswer) {
        kill_and_reap(pid);
        return Error::other(path + " doesn't answer as ruxd does");
    }

    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if ((got < 0 && errno != EINTR) || Clock::now() >= deadline) {
            kill_and_reap(pid);
            return Error::other(path + " didn't answer");
        }
        std::this_thread::sleep_for(kExitPoll);
    }

    const std::string text = utf8_lossy(bytes);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
    std::string owned(trim_white_space(text));
    while (std::string_view(owned).starts_with(kFailPrefix)) owned.erase(0, kFailPrefix.size());
    if (owned.empty()) {
        return Error::other(path + " can't take over from this ruxd (" + status_text(status) + ")");
    }
    return Error::other(path + " can't take over: " + owned);
}

CheckAnswer parse_handoff_check_answer(std::string_view output) {
    size_t start = 0;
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
        case CheckAnswer::Kind::TakesOver:
            return {};
        case CheckAnswer::Kind::Read:
            if (answer.sessions == sessions && answer.bytes == bytes) return {};
            return Error::other(std::string(path) +
                                " read the handoff wrong: " + std::to_string(answer.sessions) +
                                " session(s) in " + std::to_string(answer.bytes) + " bytes, of " +
                                std::to_string(sessions) + " in " + std::to_string(bytes));
    }
    return {};
}

}  // namespace dera

/*
 * Runs the bridge, which joins stdin and stdout to the daemon's socket and starts the daemon first
 * when nothing answers. run_bridge connects, or spawns `serve --daemon` and retries, then writes
 * kBridgeMarker to stdout. The calling thread relays socket data to stdout, while a detached
 * "bridge-in" thread copies stdin into a duplicate of the socket. Both threads share a
 * BridgeClock: the stdin thread updates last_input_ms, and the optional "bridge-quiet" watchdog
 * reads it and exits the process with status 3 once the client has been silent for the timeout.
 */
#include "bridge/bridge.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "client/client.h"
#include "util/exec_args.h"
#include "util/helpers.h"
#include "util/thread.h"
#include "util/utf8.h"
#include "util/white_space.h"

extern char** environ;

namespace dera {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStdinPiece = 65'536;
constexpr size_t kRelayPiece = 262'144;
// Eleven attempts with ten 100 ms pauses between them give a freshly started daemon about one
// second to begin accepting.
constexpr int kConnectTries = 11;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(250);

// These SSH-connection and display variables are removed from the environment the daemon is
// started with.
constexpr std::string_view kStrippedVariables[] = {
    "SSH_CLIENT",           "SSH_CONNECTION", "SSH_TTY",    "SSH_AUTH_SOCK",
    "SSH_ORIGINAL_COMMAND", "DISPLAY",        "XAUTHORITY",
};

Result<std::string> own_executable() {
    char buf[PATH_MAX + 1];
    // readlink writes no terminator, so the string is built from the length it returns.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return Error::last_os();
    return std::string(buf, static_cast<size_t>(n));
}

// Runs `dera serve --daemon --socket PATH` and returns what it wrote on stderr. Its
// first process exits once the daemon is ready or has failed.
Result<std::string> start_daemon(const std::string& socket_path) {
    auto exe = own_executable();
    if (!exe) return std::move(exe).error();

    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of the child except through the dup2 onto stderr, whose copy
    // does not inherit the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::last_os();
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    const std::vector<std::string> argv_text = {*exe, "serve", "--daemon", "--socket", socket_path};
    const auto argv = ExecArgs::from(argv_text);
    if (!argv) return Error::invalid_input("a NUL in an argument");
    const auto envp = ExecArgs::from(daemon_start_environment(environ));
    if (!envp) return Error::invalid_input("a NUL in the environment");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon gets /dev/null for stdin and stdout, and its stderr goes into the pipe.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv->data(), envp->data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::os(rc);
    // The parent's copy of the write end must be closed before reading; otherwise read would never
    // see end of file.
    write_end.reset();

    std::string output;
    char piece[4096];
    // Reads to end of file, that is, until every process holding the pipe's write end has closed
    // it.
    for (;;) {
        const ssize_t n = ::read(read_end.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(piece, static_cast<size_t>(n));
    }
    int status = 0;
    // The exit status is not examined; whether the start worked is judged by the connect attempts
    // that follow.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::last_os();
    }
    return output;
}

// Connects, starting a daemon first when none answers for a reason other than
// permission.
Result<UniqueFd> connect_or_start(const std::string& socket_path) {
    // connect_checked sets denied on a permission error. Starting a daemon would not change that,
    // so the first result is returned as it is.
    bool denied = false;
    auto first = connect_checked(socket_path, &denied);
    if (first || denied) return first;

    auto daemon_stderr = start_daemon(socket_path);
    if (!daemon_stderr) return std::move(daemon_stderr).error();

    Error last = std::move(first).error();
    for (int attempt = 1; attempt <= kConnectTries; ++attempt) {
        auto socket = connect_checked(socket_path, &denied);
        if (socket) return socket;
        last = std::move(socket).error();
        if (denied) break;
        if (attempt < kConnectTries) std::this_thread::sleep_for(kRetryPause);
    }
    // The daemon's own stderr, trimmed, is preferred as the message; the last connect error is
    // used only when the daemon wrote nothing.
    std::string text = daemon_failure_text(*daemon_stderr);
    if (text.empty()) text = "can't reach ruxd at " + socket_path + ": " + last.text();
    return Error::other(std::move(text));
}

uint64_t millis_since(Clock::time_point start) {
    const auto now = Clock::now();
    // Clamped to 0 so that an equal or earlier reading cannot underflow the unsigned result.
    if (now <= start) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Sleeps `period` on the monotonic clock, going on after a signal cuts it short.
void sleep_monotonic(std::chrono::nanoseconds period) {
    timespec rest{static_cast<time_t>(period.count() / 1'000'000'000),
                  static_cast<long>(period.count() % 1'000'000'000)};
    // clock_nanosleep returns the error number instead of setting errno. On EINTR it stores the
    // unslept time in rest, so the loop sleeps only that.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
    }
}

}  // namespace

std::vector<std::string> daemon_start_environment(const char* const* environment) {
    std::vector<std::string> out;
    // A null environment gives an empty list. An entry without '=' is compared by its whole text.
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool stripped = false;
        // Only exact, case-sensitive name matches are removed: "SSH_TTY=/dev/pts/1" is dropped,
        // but "SSH_TTY2=x" is kept.
        for (const auto variable : kStrippedVariables) stripped = stripped || name == variable;
        if (!stripped) out.emplace_back(text);
    }
    return out;
}

std::string daemon_failure_text(std::string_view daemon_stderr) {
    const std::string decoded = utf8_lossy(daemon_stderr);
    std::string_view text = trim_white_space(decoded);
    while (text.starts_with("dera: ")) text.remove_prefix(6);
    return std::string(text);
}

void pump_stdin_to_socket(std::shared_ptr<BridgeClock> clock, UniqueFd fd) {
    std::vector<uint8_t> buf(kStdinPiece);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the pump. Shutting down only the write side afterwards
        // lets the daemon see end of input, while the main thread's descriptor can still receive
        // replies.
        if (n <= 0) break;
        // Stamped before the send, so input counts for the watchdog even if send then blocks on a
        // full socket.
        clock->last_input_ms.store(millis_since(clock->start), std::memory_order_relaxed);
        if (!send_all(fd.get(), std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
            break;
        }
    }
    (void)::shutdown(fd.get(), SHUT_WR);
    ::close(STDIN_FILENO);
    clock.reset();
    fd.reset();
}

void run_bridge_idle_watchdog(std::shared_ptr<BridgeClock> clock,
                              std::chrono::nanoseconds timeout) {
    for (;;) {
        sleep_monotonic(kWatchdogPeriod);
        const auto since_start = Clock::now() - clock->start;
        const auto last_input =
            std::chrono::milliseconds(clock->last_input_ms.load(std::memory_order_relaxed));
        // Clamped to zero in case the stored stamp is ahead of this clock reading.
        const auto quiet = since_start > last_input ? since_start - last_input : Clock::duration{};
        // For example, with a 30 s timeout and the last input at 10 s, the watchdog fires at the
        // first check after 40 s, up to 250 ms late.
        if (quiet >= timeout) {
            const double secs = std::chrono::duration<double>(timeout).count();
            char line[128];
            const int len =
                std::snprintf(line, sizeof line,
                              "dera bridge: nothing from the client in %.0fs; closing\n", secs);
            if (len > 0) {
                (void)write_all(STDERR_FILENO, std::string_view(line, static_cast<size_t>(len)));
            }
            // _Exit ends the process at once, without destructors or atexit handlers, even while
            // other threads are blocked in read or recv.
            std::_Exit(3);
        }
    }
}

Result<void> run_bridge(const std::string& socket_path,
                        std::optional<std::chrono::nanoseconds> timeout) {
    auto connected = connect_or_start(socket_path);
    if (!connected) return std::move(connected).error();
    UniqueFd socket = std::move(connected).value();

    auto clock = std::make_shared<BridgeClock>();
    clock->start = Clock::now();

    // A separate descriptor, numbered 3 or above so it cannot take 0, 1 or 2, lets the stdin
    // thread shut down and close its side without touching the relay's descriptor.
    UniqueFd input_side(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    if (!input_side) return Error::last_os();

    if (auto started = spawn_detached("bridge-in", kStack128K,
                                      [clock, fd = std::move(input_side)]() mutable {
                                          pump_stdin_to_socket(clock, std::move(fd));
                                      });
        !started) {
        return started;
    }
    if (timeout) {
        const auto limit = *timeout;
        if (auto started =
                spawn_detached("bridge-quiet", kStack64K,
                               [clock, limit] { run_bridge_idle_watchdog(clock, limit); });
            !started) {
            return started;
        }
    }

    // The marker goes out before any relayed byte. If stdout is already gone, the bridge ends
    // without an error.
    if (!write_all(STDOUT_FILENO, kBridgeMarker)) {
        ::close(STDOUT_FILENO);
        return {};
    }

    std::vector<uint8_t> buf(kRelayPiece);
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const Error error = Error::last_os();
            ::close(STDOUT_FILENO);
            return error;
        }
        // A closed socket and a failed stdout write both end the bridge quietly; only a recv error
        // is returned to the caller.
        if (n == 0 || !write_all(STDOUT_FILENO,
                                 std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
            ::close(STDOUT_FILENO);
            return {};
        }
    }
}

}  // namespace dera

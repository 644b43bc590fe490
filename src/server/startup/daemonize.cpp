/*
 * Forks the daemon and runs a one-shot ready pipe between it and the process that started it.
 * daemonize makes a close-on-exec pipe and forks. The parent closes its write end and blocks in
 * wait_for_ready, then exits 0 or 1. The child closes the read end, detaches in become_daemon and
 * keeps the write end, which report_ready or report_start_failure later fills with one write and
 * closes. Closing the unused end in each process lets the parent see end of file if the daemon
 * dies first.
 */
#include "server/startup/daemonize.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "server/startup/private_dir.h"
#include "util/descriptors.h"
#include "util/helpers.h"
#include "util/utf8.h"

namespace dera {

namespace {

constexpr std::string_view kReady = "1";
constexpr std::string_view kDiedBeforeReady = "dera: the daemon died before it was ready";
constexpr size_t kReadPiece = 512;
constexpr mode_t kLogFileMode = 0600;

// One write of the whole message, repeated only when a signal interrupted it.
void write_once(int fd, std::string_view text) {
    // A short write is not resumed; only an EINTR failure starts the write over.
    while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

// Runs only in the starting process after the fork; fflush pushes out buffered stdio because _exit
// skips atexit handlers and stdio flushing.
[[noreturn]] void wait_and_exit(UniqueFd read_end) {
    ReadyWait outcome = wait_for_ready(read_end.get());
    if (outcome.ready) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    (void)write_all(STDERR_FILENO, outcome.message + "\n");
    std::fflush(nullptr);
    ::_exit(1);
}

// The daemon's side after the fork: detach from the starter and point 0-2 at the null
// device and the log.
UniqueFd become_daemon(UniqueFd write_end, std::string_view log_path) {
    ::setsid();

    // A log folder that cannot be made private is reported over the pipe, so the starter prints it
    // and exits 1.
    if (auto folder = parent_folder(log_path)) {
        if (auto private_dir = ensure_private_dir(*folder); !private_dir) {
            report_start_failure(std::move(write_end), private_dir.error());
            ::_exit(1);
        }
    }
    // The log is opened before the working folder changes, so a relative log path names
    // the file in the folder just checked.
    UniqueFd log;
    if (auto path = c_path(log_path)) {
        log.reset(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                         kLogFileMode));
    }
    (void)::chdir("/");

    UniqueFd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_dev) {
        ::dup2(null_dev.get(), STDIN_FILENO);
        ::dup2(null_dev.get(), STDOUT_FILENO);
        // If open returned a descriptor in 0-2, that number is now one of the standard streams, so
        // UniqueFd releases it instead of closing it.
        if (null_dev.get() <= STDERR_FILENO) null_dev.release();
    }
    // Without a log, descriptor 2 is copied from descriptor 0, which is then the null device, or
    // is whatever 0 already was if /dev/null could not be opened.
    if (log) {
        ::dup2(log.get(), STDERR_FILENO);
        if (log.get() <= STDERR_FILENO) log.release();
    } else {
        ::dup2(STDIN_FILENO, STDERR_FILENO);
    }
    return write_end;
}

}  // namespace

UniqueFd adopt_ready_fd(int fd) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return UniqueFd(fd);
}

void report_ready(UniqueFd ready) {
    if (ready) write_once(ready.get(), kReady);
}

void report_start_failure(UniqueFd ready, const Error& error) {
    if (ready) write_once(ready.get(), "dera: " + error.text());
}

ReadyWait wait_for_ready(int read_end) {
    std::string buffer;
    char piece[kReadPiece];
    for (;;) {
        // The message may arrive split over several reads, so pieces collect in buffer until it
        // equals "1" exactly or the pipe ends.
        ssize_t n = ::read(read_end, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(piece, static_cast<size_t>(n));
        if (buffer == kReady) return {true, {}};
    }
    // End of file with nothing read means the daemon exited or died without reporting.
    if (buffer.empty()) return {false, std::string(kDiedBeforeReady)};
    // utf8_lossy lets a failure text that is not valid UTF-8 still be printed.
    return {false, utf8_lossy(buffer)};
}

Result<UniqueFd> daemonize(std::string_view log_path) {
    auto pipe = pipe_cloexec();
    if (!pipe) return std::move(pipe).error();
    pid_t pid = ::fork();
    // Pipe and fork failures return here in the original process, before setsid or any descriptor
    // change.
    if (pid < 0) return Error::last_os();
    if (pid > 0) {
        pipe->write_end.reset();
        wait_and_exit(std::move(pipe->read_end));
    }
    pipe->read_end.reset();
    return become_daemon(std::move(pipe->write_end), log_path);
}

}  // namespace dera

/*
 * Runs one session's exit watch: it waits until the child has ended without reaping it, then,
 * under the session's mutex, waits out any freeze and reaps with WNOHANG. It then records exited
 * and the status, logs, and wakes the waiters and the session.
 */
#include "session/exit_watcher.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "session/session.h"
#include "session/session_host.h"
#include "util/helpers.h"

namespace dera {

namespace {

constexpr auto kReapRetry = std::chrono::milliseconds(10);

// Blocks until the program has ended, leaving it waitable. Failures other than EINTR
// fall through: waitpid decides.
void wait_without_reaping(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

pid_t reap(pid_t pid, int& status) {
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

std::string exit_message(int32_t status) {
    const int signal = status & 0x7f;
    // The low seven bits hold the terminating signal, and 0x7f there marks a stopped child, so
    // both 0 and 0x7f read as an exit: status 9 gives signal 9, status 256 gives exit status 1.
    if (signal != 0 && signal != 0x7f) {
        return "its program was ended by signal " + std::to_string(signal);
    }
    return "its program exited (status " + std::to_string((status >> 8) & 0xff) + ")";
}

void watch_session_exit(std::shared_ptr<Session> session, std::shared_ptr<SessionHost> host) {
    for (;;) {
        wait_without_reaping(session->pid);

        std::unique_lock lock(session->mutex);
        session->freeze_cond.wait(
            lock, [&] { return !session->frozen || session->io_done || session->ended; });

        int status = 0;
        const pid_t got = reap(session->pid, status);
        // The mutex is released before sleeping so a freeze is not blocked; on the next pass
        // waitid returns at once for a child that has already ended.
        if (got == 0) {  // not reapable yet
            lock.unlock();
            std::this_thread::sleep_for(kReapRetry);
            continue;
        }

        std::string message;
        session->exited = true;
        // A failed waitpid, such as for a child already reaped elsewhere, is recorded as status 0.
        if (got < 0) {
            session->status = 0;
            message = "its program is gone";
        } else {
            session->status = status;
            message = exit_message(status);
        }
        log_line("ruxd: session " + std::to_string(session->id) + ": " + message);
        host->forget_stray(session->pid);
        lock.unlock();
        // Notified after unlocking, so woken waiters can take the mutex and see exited set.
        session->exit_cond.notify_all();
        wake_session(*session);
        return;
    }
}

}  // namespace dera

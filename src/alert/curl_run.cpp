#include "alert/curl_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "pty/spawn.h"
#include "util/fd.h"

extern char** environ;

namespace dera {
namespace {

using Clock = std::chrono::steady_clock;

// While the program's exit cannot be watched through a pidfd, how often it is checked.
constexpr std::chrono::milliseconds kExitCheckEvery{10};
// One poll waits at most this long (its time-out is an int of milliseconds).
constexpr std::chrono::milliseconds kLongestPoll{60'000};

struct Pipes {
    UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
};

Result<Pipes> make_pipes() {
    int fds[6];
    for (int i = 0; i < 6; i += 2) {
        if (::pipe2(fds + i, O_CLOEXEC) != 0) {
            const Error error = Error::last_os();
            for (int j = 0; j < i; ++j) ::close(fds[j]);
            return error;
        }
    }
    return Pipes{UniqueFd(fds[0]), UniqueFd(fds[1]), UniqueFd(fds[2]),
                 UniqueFd(fds[3]), UniqueFd(fds[4]), UniqueFd(fds[5])};
}

// The spawn's file actions and attributes, freed when they go.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child gets the three pipes as 0 to 2 and nothing else, default signal
// dispositions (this process ignores SIGPIPE), no blocked signal, its own group.
int prepare_spawn(SpawnSetup& setup, const Pipes& pipes) {
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, pipes.in_read.get(), 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, pipes.out_write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, pipes.err_write.get(), 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(
            &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
}

// A descriptor that becomes readable when `pid` exits; invalid where the kernel has none.
UniqueFd open_pidfd(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

enum class ReadState { Data, Again, End };

// Appends what one read gives, keeping at most kMaxHelperOutput bytes. A read failure
// ends the stream like its end does (what was read before stays).
ReadState read_some(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return ReadState::Again;
        if (n <= 0) return ReadState::End;
        const size_t room = kMaxHelperOutput - std::min(kMaxHelperOutput, into.size());
        into.append(buf, std::min(room, static_cast<size_t>(n)));
        return ReadState::Data;
    }
}

// After the program's end, what is left in a pipe: at most a pipe's worth that it wrote
// (a grandchild that keeps writing is not followed further).
constexpr size_t kMaxDrainReads = 64;

// Reads what is there now, without waiting.
void drain(UniqueFd& fd, std::string& into) {
    for (size_t reads = 0; fd && reads < kMaxDrainReads; ++reads) {
        const ReadState state = read_some(fd.get(), into);
        if (state == ReadState::End) fd.reset();
        if (state == ReadState::Again) return;
    }
}

class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Whether it has ended (its status in `status`); checks without waiting.
    Result<bool> poll_exit(int& status) {
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return true;
            }
            if (got == 0) return false;
            if (errno == EINTR) continue;
            reaped_ = true;  // not ours to wait for any more
            return Error::last_os();
        }
    }

    Result<int> wait() {
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, 0) == pid_) {
                reaped_ = true;
                return status;
            }
            if (errno != EINTR) {
                reaped_ = true;  // not ours to wait for any more
                return Error::last_os();
            }
        }
    }

    void kill_and_reap() {
        ::kill(-pid_, SIGKILL);  // the whole group: whatever it started goes too
        ::kill(pid_, SIGKILL);
        (void)wait();
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

}  // namespace

Result<HelperRun> run_helper(const char* program, std::span<const std::string> args,
                             std::string_view input, std::chrono::milliseconds deadline) {
    const Clock::time_point end = Clock::now() + deadline;

    std::vector<std::string> arg_texts(args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // Under the descriptor lock only while the pipes are made and the child started: the
    // child sees no descriptor another thread has made and not yet marked, and no one
    // waits for this lock while the program runs.
    pid_t pid = -1;
    Pipes pipes;
    {
        std::lock_guard lock(fd_mutex);
        auto made = make_pipes();
        if (!made) return std::move(made).error();
        pipes = std::move(*made);
        SpawnSetup setup;
        int rc = prepare_spawn(setup, pipes);
        if (rc == 0) {
            rc = posix_spawnp(&pid, program, &setup.actions, &setup.attr, argv.data(), environ);
        }
        if (rc != 0) return Error::os(rc);
    }
    Child child(pid);
    pipes.in_read.reset();
    pipes.out_write.reset();
    pipes.err_write.reset();
    UniqueFd in = std::move(pipes.in_write);
    UniqueFd out = std::move(pipes.out_read);
    UniqueFd err = std::move(pipes.err_read);
    set_nonblock(in.get());
    set_nonblock(out.get());
    set_nonblock(err.get());
    UniqueFd exit_fd = open_pidfd(pid);

    HelperRun run;
    if (input.empty()) in.reset();
    int status = 0;
    for (;;) {
        auto ended = child.poll_exit(status);
        if (!ended) return std::move(ended).error();
        if (*ended) {
            // Whatever it wrote before it ended is in the pipes; what a left-over
            // grandchild may still write is not waited for.
            drain(out, run.out);
            drain(err, run.err);
            run.wait_status = status;
            return run;
        }
        const auto now = Clock::now();
        if (now >= end) {
            child.kill_and_reap();
            run.timed_out = true;
            return run;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (!exit_fd) wait = std::min(wait, kExitCheckEvery);
        wait = std::min(wait, kLongestPoll);

        pollfd fds[4] = {{in.get(), POLLOUT, 0},
                         {out.get(), POLLIN, 0},
                         {err.get(), POLLIN, 0},
                         {exit_fd.get(), POLLIN, 0}};
        if (::poll(fds, 4, static_cast<int>(wait.count())) < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (in && fds[0].revents != 0) {
            const ssize_t n = ::write(in.get(), input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<size_t>(n));
            // A failure other than a retry, a write that took nothing, or all written:
            // the input ends there.
            const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN);
            if (!retry && (n <= 0 || input.empty())) in.reset();
        }
        if (out && fds[1].revents != 0 && read_some(out.get(), run.out) == ReadState::End) {
            out.reset();
        }
        if (err && fds[2].revents != 0 && read_some(err.get(), run.err) == ReadState::End) {
            err.reset();
        }
    }
}

}  // namespace dera

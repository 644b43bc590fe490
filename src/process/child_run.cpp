#include "process/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "util/descriptors.h"
#include "util/exec_args.h"
#include "util/fd.h"

extern char** environ;

namespace dera {
namespace {

using Clock = std::chrono::steady_clock;

// While the child's exit cannot be watched through a pidfd, how often it is checked.
constexpr std::chrono::milliseconds kExitCheckEvery{10};
// One poll waits at most this long (its time-out is an int of milliseconds).
constexpr std::chrono::milliseconds kLongestPoll{60'000};
// After the child's end, what is left in a pipe: at most a pipe's worth that it wrote
// (a grandchild that keeps writing is not followed further).
constexpr size_t kMaxDrainReads = 64;

// The children started and not yet reaped. Its mutex is a leaf: taken under
// `fd_mutex` when a child starts (and by the upgrade, under `fd_mutex`, to stop the
// children it does not hand over); nothing is taken and no child is waited for while
// it is held.
struct Registry {
    std::mutex mutex;
    std::set<pid_t> pids;
};

Registry& registry() {
    static Registry* const instance = new Registry;  // never destroyed: threads may outlive exit
    return *instance;
}

void signal_group(pid_t pid) {
    ::kill(-pid, SIGKILL);  // the whole group: whatever it started goes too
    ::kill(pid, SIGKILL);
}

// The child's pipes; the ends the child gets are closed here once it has started.
struct Pipes {
    UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
};

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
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

// The child gets its input and the pipes as 0 to 2 and nothing else, default signal
// dispositions (this process ignores SIGPIPE), no blocked signal, its own group.
int prepare_spawn(SpawnSetup& setup, int input, int output, int error) {
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, input, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, output, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, error, 2);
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

// Appends what one read gives, keeping at most `max` bytes; `past_max` is set when more
// came. A read failure ends the stream like its end does (what was read before stays).
ReadState read_some(int fd, std::string& into, size_t max, bool& past_max) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return ReadState::Again;
        if (n <= 0) return ReadState::End;
        const size_t room = max - std::min(max, into.size());
        if (static_cast<size_t>(n) > room) past_max = true;
        into.append(buf, std::min(room, static_cast<size_t>(n)));
        return ReadState::Data;
    }
}

// Reads what is there now, without waiting.
void drain(UniqueFd& fd, std::string& into, size_t max, bool& past_max) {
    for (size_t reads = 0; fd && reads < kMaxDrainReads; ++reads) {
        const ReadState state = read_some(fd.get(), into, max, past_max);
        if (state == ReadState::End) fd.reset();
        if (state == ReadState::Again) return;
    }
}

// A started child, listed in the registry until it is reaped here or taken by
// `stop_children_except`. It is reaped only once it has ended, so while it is listed its
// pid (and its group's id) cannot pass to another process.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!done_) (void)kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it has ended; it stays unreaped. An error when it cannot be waited for.
    Result<bool> ended() {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                return info.si_pid != 0;
            }
            if (errno != EINTR) return Error::last_os();
        }
    }

    // Reaps it once it has ended: its wait status.
    Result<int> reap() {
        wait_ended();
        std::lock_guard lock(registry().mutex);
        done_ = true;
        if (registry().pids.erase(pid_) == 0) {
            return Error::other("stopped and reaped by another thread");
        }
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return status;
            if (errno != EINTR) return Error::last_os();
        }
    }

    // Kills its group and reaps it.
    Result<int> kill_and_reap() {
        {
            std::lock_guard lock(registry().mutex);
            if (registry().pids.contains(pid_)) signal_group(pid_);
        }
        return reap();
    }

  private:
    // Blocks until it has ended (or is gone), without reaping it and without the
    // registry's lock, so the lock is never held while a child takes its time to die.
    void wait_ended() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
    }

    pid_t pid_;
    bool done_ = false;
};

struct Started {
    pid_t pid = -1;
    UniqueFd in, out, err;
};

Result<Started> start(const ChildSpec& spec) {
    if (spec.program.find('\0') != std::string::npos) {
        return Error::invalid_input("a NUL in the path");
    }
    auto argv = ExecArgs::from(spec.argv);
    if (!argv) return Error::invalid_input("a NUL in an argument");

    Pipes pipes;
    UniqueFd input;
    if (spec.input_fd >= 0) {
        input.reset(::fcntl(spec.input_fd, F_DUPFD_CLOEXEC, 3));
        if (!input) return Error::last_os();
    } else if (!spec.input.empty()) {
        if (auto made = make_pipe(pipes.in_read, pipes.in_write); !made) {
            return std::move(made).error();
        }
    } else {
        input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!input) return Error::last_os();
    }
    if (auto made = make_pipe(pipes.out_read, pipes.out_write); !made) {
        return std::move(made).error();
    }
    if (!spec.merge_stderr) {
        if (auto made = make_pipe(pipes.err_read, pipes.err_write); !made) {
            return std::move(made).error();
        }
    }
    const int child_in = input ? input.get() : pipes.in_read.get();
    const int child_err = spec.merge_stderr ? pipes.out_write.get() : pipes.err_write.get();

    SpawnSetup setup;
    int rc = prepare_spawn(setup, child_in, pipes.out_write.get(), child_err);
    if (rc != 0) return Error::os(rc);

    // Under the descriptor lock only while the child starts: it sees no descriptor
    // another thread has made and not yet marked, an upgrade about to exec sees it in
    // the registry, and no one waits for this lock while the child runs.
    pid_t pid = -1;
    {
        std::lock_guard lock(fd_mutex);
        rc = spec.search_path ? posix_spawnp(&pid, spec.program.c_str(), &setup.actions,
                                             &setup.attr, argv->data(), environ)
                              : posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr,
                                            argv->data(), environ);
        if (rc == 0) {
            std::lock_guard listed(registry().mutex);
            registry().pids.insert(pid);
        }
    }
    if (rc != 0) return Error::os(rc);
    return Started{pid, std::move(pipes.in_write), std::move(pipes.out_read),
                   std::move(pipes.err_read)};
}

}  // namespace

Result<ChildRun> run_child(const ChildSpec& spec) {
    const Clock::time_point end = Clock::now() + spec.deadline;
    auto started = start(spec);
    if (!started) return std::move(started).error();
    Child child(started->pid);
    UniqueFd in = std::move(started->in);
    UniqueFd out = std::move(started->out);
    UniqueFd err = std::move(started->err);
    set_nonblock(in.get());
    set_nonblock(out.get());
    set_nonblock(err.get());
    UniqueFd exit_fd = open_pidfd(started->pid);

    ChildRun run;
    std::string_view input = spec.input;
    auto finish = [&](Result<int> reaped) {
        if (reaped) {
            run.wait_status = *reaped;
        } else {
            run.wait_failed = std::move(reaped).error();
        }
        return run;
    };
    bool exited = false;
    for (;;) {
        if (!exited) {
            auto ended = child.ended();
            if (!ended) {
                run.wait_failed = std::move(ended).error();
                (void)child.kill_and_reap();
                return run;
            }
            exited = *ended;
        }
        if (exited && !spec.until_output_ends) {
            // Whatever it wrote before it ended is in the pipes; what a left-over
            // grandchild may still write is not waited for.
            drain(out, run.out, spec.max_output, run.past_max);
            drain(err, run.err, spec.max_output, run.past_max);
        }
        if (run.past_max && spec.stop_past_max) {
            (void)child.kill_and_reap();
            return run;
        }
        if (exited && (!spec.until_output_ends || (!out && !err))) return finish(child.reap());
        const auto now = Clock::now();
        if (now >= end) {
            (void)child.kill_and_reap();
            run.timed_out = true;
            return run;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (!exited && !exit_fd) wait = std::min(wait, kExitCheckEvery);
        wait = std::min(wait, kLongestPoll);

        pollfd fds[4] = {{in.get(), POLLOUT, 0},
                         {out.get(), POLLIN, 0},
                         {err.get(), POLLIN, 0},
                         {exited ? -1 : exit_fd.get(), POLLIN, 0}};
        if (::poll(fds, 4, static_cast<int>(wait.count())) < 0) {
            if (errno == EINTR) continue;
            run.wait_failed = Error::last_os();
            (void)child.kill_and_reap();
            return run;
        }
        if (in && fds[0].revents != 0) {
            const ssize_t n = ::write(in.get(), input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<size_t>(n));
            // A failure other than a retry, a write that took nothing, or all written:
            // the input ends there.
            const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN);
            if (!retry && (n <= 0 || input.empty())) in.reset();
        }
        if (out && fds[1].revents != 0 &&
            read_some(out.get(), run.out, spec.max_output, run.past_max) == ReadState::End) {
            out.reset();
        }
        if (err && fds[2].revents != 0 &&
            read_some(err.get(), run.err, spec.max_output, run.past_max) == ReadState::End) {
            err.reset();
        }
    }
}

std::vector<pid_t> unreaped_children() {
    std::lock_guard lock(registry().mutex);
    return {registry().pids.begin(), registry().pids.end()};
}

void stop_children_except(std::span<const pid_t> keep) {
    std::vector<pid_t> stopped;
    {
        std::lock_guard lock(registry().mutex);
        auto& pids = registry().pids;
        for (auto it = pids.begin(); it != pids.end();) {
            if (std::find(keep.begin(), keep.end(), *it) != keep.end()) {
                ++it;
                continue;
            }
            // Still listed, so not reaped: the pid is this child's. Once off the list no
            // one else reaps it (its run finds it gone and leaves it alone).
            signal_group(*it);
            stopped.push_back(*it);
            it = pids.erase(it);
        }
    }
    for (const pid_t pid : stopped) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string wait_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = "signal: " + std::to_string(sig);
        if (abbrev != nullptr) text += " (SIG" + std::string(abbrev) + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return "wait status: " + std::to_string(wait_status);
}

}  // namespace dera

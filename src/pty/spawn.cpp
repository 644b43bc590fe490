#include "pty/spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "util/exec_args.h"
#include "util/helpers.h"

namespace dera {

namespace {

constexpr uint32_t kMaxPixels = 65535;
constexpr int kCloseLimitCap = 65536;
constexpr int kCloseLimitUnknown = 1024;
constexpr int kLastSignal = 64;
constexpr int kExecFailedStatus = 127;
// The first of the real-time signals, which the C library keeps for its threads.
constexpr int kLibcSignalFirst = 32;

// The record the kernel's rt_sigaction takes (not the C library's struct sigaction).
struct KernelSigaction {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    uint64_t mask = 0;
};

// Everything the child needs, made before the fork: the child allocates nothing.
struct ExecData {
    std::string path;
    ExecArgs argv;
    ExecArgs env;
    std::string cwd;
    std::string home;
    int close_limit = kCloseLimitUnknown;  // the child closes descriptors below this
};

// One step of the conversion to C strings: the text itself, or nothing when it holds a
// NUL byte (which would cut it short in the child).
std::optional<std::string> next_c_string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

Result<ExecData> prepare_exec_data(std::string_view path, std::span<const std::string> argv,
                                   std::span<const std::string> env, std::string_view cwd) {
    auto c_path = next_c_string(path);
    auto c_argv = ExecArgs::from(argv);
    auto c_env = ExecArgs::from(env);
    auto c_cwd = next_c_string(cwd);
    auto c_home = next_c_string(home_dir());
    if (!c_path || !c_argv || !c_env || !c_cwd || !c_home) {
        return Error::invalid_input("NUL in argument");
    }
    struct rlimit limit;
    const int close_limit =
        child_close_limit(::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? &limit : nullptr);
    return ExecData{std::move(*c_path), std::move(*c_argv), std::move(*c_env),
                    std::move(*c_cwd),  std::move(*c_home), close_limit};
}

uint16_t pixels(uint16_t cells, uint32_t cell_pixels) {
    // The product saturates at 2^32 - 1 rather than wrapping; either way it is capped.
    uint64_t product = uint64_t{cells} * cell_pixels;
    return static_cast<uint16_t>(std::min<uint64_t>(product, kMaxPixels));
}

// The steps of the child's side. Between fork and exec the child runs in a copy of a
// multi-threaded process: it uses only the data prepared before the fork, and makes its
// system calls straight rather than through the C library's functions. A sanitizer wraps
// those functions (close, dup2, sigaction, ...) with bookkeeping under its own locks, and
// a lock another thread held at the fork would stop the child there for ever.

// `from` as descriptor `to`, kept open across the exec.
bool move_descriptor(int from, int to) {
    if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0) >= 0;
    return ::syscall(SYS_dup3, from, to, 0) >= 0;
}

// A new session whose controlling terminal is the pty, which also becomes 0, 1 and 2.
bool take_the_terminal(int slave) {
    return ::syscall(SYS_setsid) >= 0 && ::syscall(SYS_ioctl, slave, TIOCSCTTY, 0) >= 0 &&
           move_descriptor(slave, 0) && move_descriptor(slave, 1) && move_descriptor(slave, 2);
}

// Everything from 3 up to the limit, the slave and the error pipe's read end included,
// except `keep`.
void close_other_descriptors(int keep, int close_limit) {
    for (int fd = 3; fd < close_limit; ++fd) {
        if (fd != keep) ::syscall(SYS_close, fd);
    }
}

// Default dispositions for every signal (the daemon ignores SIGPIPE) and nothing blocked.
// The two signals the C library keeps for its threads are left as they are.
void reset_signals() {
    const KernelSigaction default_action{};  // SIG_DFL, no flags, nothing blocked
    for (int sig = 1; sig <= kLastSignal; ++sig) {
        if (sig == kLibcSignalFirst || sig == kLibcSignalFirst + 1) continue;
        ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
    }
    const uint64_t nothing = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nothing, nullptr, sizeof nothing);
}

void enter_folder(const ExecData& data) {
    if (::syscall(SYS_chdir, data.cwd.c_str()) == 0 || ::syscall(SYS_chdir, data.home.c_str()) == 0)
        return;
    ::syscall(SYS_chdir, "/");
}

// The child's side: never returns. A failure before or at the exec reaches the parent as
// the errno, written to the error pipe.
[[noreturn]] void child_exec(int slave, int master, int error_write, const ExecData& data) {
    ::syscall(SYS_close, master);
    if (take_the_terminal(slave)) {
        close_other_descriptors(error_write, data.close_limit);
        reset_signals();
        enter_folder(data);
        ::syscall(SYS_execve, data.path.c_str(), data.argv.data(), data.env.data());
    }
    int code = errno;
    ::syscall(SYS_write, error_write, &code, sizeof code);
    for (;;) ::syscall(SYS_exit_group, kExecFailedStatus);
}

}  // namespace

struct winsize pty_window_size(PtySize size) {
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = pixels(size.cols, size.cell_w);
    ws.ws_ypixel = pixels(size.rows, size.cell_h);
    return ws;
}

int child_close_limit(const struct rlimit* limit) {
    if (limit == nullptr) return kCloseLimitUnknown;
    if (limit->rlim_cur >= static_cast<rlim_t>(kCloseLimitCap)) return kCloseLimitCap;
    return static_cast<int>(limit->rlim_cur);
}

Result<PtyChild> spawn_in_pty(std::string_view path, std::span<const std::string> argv,
                              std::span<const std::string> env, std::string_view cwd,
                              PtySize size) {
    auto prepared = prepare_exec_data(path, argv, env, cwd);
    if (!prepared) return std::move(prepared).error();
    const ExecData& data = *prepared;
    struct winsize ws = pty_window_size(size);

    // Open the pair and the error pipe, and fork, under the descriptor lock.
    std::unique_lock lock(fd_mutex);
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0) return Error::last_os();
    UniqueFd master(master_fd);
    UniqueFd slave(slave_fd);
    set_cloexec(master.get());
    set_cloexec(slave.get());

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return Error::last_os();
    UniqueFd error_read(pipe_fds[0]);
    UniqueFd error_write(pipe_fds[1]);
    set_cloexec(error_read.get());
    set_cloexec(error_write.get());

    pid_t pid = ::fork();
    if (pid < 0) return Error::last_os();
    if (pid == 0) child_exec(slave.get(), master.get(), error_write.get(), data);

    lock.unlock();
    slave.reset();
    error_write.reset();

    // Wait for the exec: end of file means it succeeded, four bytes are the child's errno.
    int code = 0;
    ssize_t n;
    do {
        n = ::read(error_read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Error::os(code);
    }

    set_nonblock(master.get());
    return PtyChild{std::move(master), pid};
}

}  // namespace dera

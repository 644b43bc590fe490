// Runs the built `dera` executable as a child process and collects what it did.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace dera::testing {

struct RunResult {
    int status = -1;  // the exit status; -1 when a signal ended it or it was killed
    std::string out;
    std::string err;
    bool timed_out = false;
    std::chrono::milliseconds took{0};
};

struct RunOptions {
    // Variables to set (a value) or to remove (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Fed to stdin, which is then closed; with `keep_stdin_open` it stays open
    // (without further bytes) until the child ends.
    std::string input;
    bool keep_stdin_open = false;
    // The child's stdin when set (the test keeps feeding it); `input` is then unused.
    int stdin_fd = -1;
    // Gives the child a stdout whose reading end is already gone: writes fail (EPIPE).
    bool broken_stdout = false;
    std::chrono::milliseconds limit{20'000};
    // The child's working folder when set.
    std::string cwd;
};

inline std::vector<std::string> child_environment(const RunOptions& options) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (options.env.count(name) == 0) out.push_back(text);
    }
    for (const auto& [name, value] : options.env) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// Starts `argv` (argv[0] a path) with `actions` and the environment `options` gives;
// posix_spawn's result.
inline int spawn_program(const std::vector<std::string>& argv_text,
                         const posix_spawn_file_actions_t& actions, const RunOptions& options,
                         pid_t& pid) {
    std::vector<std::string> argv_copy = argv_text;
    std::vector<char*> argv;
    for (auto& a : argv_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    return ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
}

// Runs `argv` (argv[0] a path); kills it once `limit` has passed.
inline RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    // A child that exits without reading its input must fail the write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    RunResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions,
                                     options.stdin_fd >= 0 ? options.stdin_fd : in_pipe[0], 0);
    if (options.broken_stdout) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = spawn_program(argv, actions, options, pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        if (out_pipe[0] >= 0) ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }

    int in_fd = in_pipe[1];
    size_t fed = 0;
    if (options.stdin_fd >= 0 || (options.input.empty() && !options.keep_stdin_open)) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    const auto deadline = start + options.limit;
    while (out_fd >= 0 || err_fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {-1, POLLOUT, 0}};
        if (in_fd >= 0 && fed < options.input.size()) fds[2].fd = in_fd;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (::poll(fds, 3, static_cast<int>(wait)) < 0 && errno != EINTR) break;
        if (fds[2].revents != 0) {
            const ssize_t n =
                ::write(in_fd, options.input.data() + fed, options.input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            if (n < 0 || fed == options.input.size()) {
                if (!options.keep_stdin_open || n < 0) {
                    ::close(in_fd);
                    in_fd = -1;
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = i == 0 ? out_fd : err_fd;
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs DERA_EXE with `args`; kills it once `limit` has passed.
inline RunResult run_dera(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv = {DERA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

}  // namespace dera::testing

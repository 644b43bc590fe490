#include "session/foreground.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "util/fd.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {

namespace {

constexpr std::string_view kWrapperName = "quib";
constexpr std::string_view kWrapperLogName = "log";
// How far up from a foreground job the wrapper is looked for.
constexpr int kWrapperAncestors = 4;

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string proc_path(std::string_view proc_root, pid_t pid, std::string_view rest) {
    std::string path(proc_root);
    path += '/';
    path += std::to_string(pid);
    path += '/';
    path += rest;
    return path;
}

std::optional<int32_t> parse_i32(std::string_view token) {
    int32_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(kWhiteSpace, pos)) != std::string_view::npos) {
        size_t end = text.find_first_of(kWhiteSpace, pos);
        if (end == std::string_view::npos) end = text.size();
        tokens.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return tokens;
}

// Field `number` of /proc/{pid}/stat as numbered by proc(5): fields after the command
// name (which may hold spaces and parentheses, so it ends at the last ')') start at 3.
int32_t proc_stat_field(pid_t pid, int number, std::string_view proc_root) {
    auto stat = read_small_file(proc_path(proc_root, pid, "stat"));
    if (!stat) return 0;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return 0;
    auto fields = split_white_space(std::string_view(*stat).substr(close + 1));
    size_t index = static_cast<size_t>(number - 3);
    if (index >= fields.size()) return 0;
    return parse_i32(fields[index]).value_or(0);
}

constexpr int kStatPpid = 4;
constexpr int kStatTpgid = 8;

// The process the wrapper's child shows: the foreground group of the child's own
// terminal when that is another group than `outer`, else the child itself.
pid_t wrapped_foreground(pid_t child, pid_t outer, std::string_view proc_root) {
    int32_t tpgid = proc_stat_tpgid(child, proc_root);
    return tpgid >= 1 && tpgid != outer ? tpgid : child;
}

// The wrapper's name on `pgrp` itself or on one of its nearest ancestors below the
// session's program.
bool runs_under_wrapper(pid_t pgrp, pid_t pid, std::string_view proc_root) {
    if (proc_comm(pgrp, proc_root) == kWrapperName) return true;
    pid_t current = pgrp;
    for (int step = 0; step < kWrapperAncestors; ++step) {
        int32_t parent = proc_stat_ppid(current, proc_root);
        if (parent <= 1 || parent == pid) return false;
        if (proc_comm(parent, proc_root) == kWrapperName) return true;
        current = parent;
    }
    return false;
}

}  // namespace

std::string proc_comm(pid_t pid, std::string_view proc_root) {
    auto comm = read_small_file(proc_path(proc_root, pid, "comm"));
    if (!comm) return {};
    return std::string(trim_white_space_end(utf8_lossy(*comm)));
}

std::string proc_cwd(pid_t pid, std::string_view proc_root) {
    std::string path = proc_path(proc_root, pid, "cwd");
    std::string target(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return utf8_lossy(target);
        }
        target.resize(target.size() * 2);  // possibly cut short: try again with more room
    }
}

int32_t proc_stat_tpgid(pid_t pid, std::string_view proc_root) {
    return proc_stat_field(pid, kStatTpgid, proc_root);
}

int32_t proc_stat_ppid(pid_t pid, std::string_view proc_root) {
    return proc_stat_field(pid, kStatPpid, proc_root);
}

std::optional<pid_t> sandboxed_child(pid_t pid, std::string_view proc_root) {
    if (proc_comm(pid, proc_root) != kWrapperName) return std::nullopt;
    std::string rest = "task/" + std::to_string(pid) + "/children";
    auto children = read_small_file(proc_path(proc_root, pid, rest));
    if (!children) return std::nullopt;
    for (std::string_view token : split_white_space(*children)) {
        auto child = parse_i32(token);
        if (!child) continue;
        std::string name = proc_comm(*child, proc_root);
        if (!name.empty() && name != kWrapperName && name != kWrapperLogName) return *child;
    }
    return std::nullopt;
}

ForegroundInfo foreground_info_for_pgrp(pid_t pid, pid_t pgrp, std::string title,
                                        std::string_view proc_root, pid_t* named) {
    ForegroundInfo info;
    info.title = std::move(title);
    pid_t shown = pid;

    if (auto child = pgrp == pid ? sandboxed_child(pid, proc_root) : std::nullopt) {
        // The session's program is the wrapper itself: report what runs inside it.
        shown = wrapped_foreground(*child, pid, proc_root);
        info.cwd = proc_cwd(*child, proc_root);
        info.busy = shown != *child;
        info.sandboxed = true;
    } else {
        if (pgrp < 1 || pgrp == pid) {
            // The session's own program holds the terminal (or nothing can be told).
        } else if (auto job_child = sandboxed_child(pgrp, proc_root)) {
            // A job started through the wrapper.
            shown = wrapped_foreground(*job_child, pgrp, proc_root);
            info.busy = true;
            info.sandboxed = true;
        } else {
            shown = pgrp;
            info.busy = true;
            info.sandboxed = pgrp != 1 && runs_under_wrapper(pgrp, pid, proc_root);
        }
        info.cwd = proc_cwd(pid, proc_root);
    }
    info.program = proc_comm(shown, proc_root);
    if (named != nullptr) *named = shown;
    return info;
}

ForegroundInfo read_foreground_info(pid_t pid, int pty_fd, std::string title) {
    pid_t pgrp = pty_fd < 0 ? -1 : ::tcgetpgrp(pty_fd);
    return foreground_info_for_pgrp(pid, pgrp, std::move(title));
}

}  // namespace dera

// What runs in a session right now, read from the terminal and from /proc: the title,
// the program's folder, the foreground program's name, and whether a job holds the
// terminal or runs inside the quib sandbox wrapper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dera {

struct ForegroundInfo {
    std::string title;    // the terminal's window title; empty when none
    std::string cwd;      // working folder of the session's program (or of the wrapped child)
    std::string program;  // command name of the foreground process
    bool busy = false;    // a job other than the session's program holds the terminal
    bool sandboxed = false;

    bool operator==(const ForegroundInfo&) const = default;
};

// Where process information is read; tests point the readers at a fabricated tree.
inline constexpr std::string_view kProcRoot = "/proc";

// The foreground facts of the session whose program is `pid` on the pty master `pty_fd`
// (-1 once closed). `title` is the terminal's title, read by the caller under the
// session's mutex. Every /proc read that fails counts as empty; nothing is reported.
ForegroundInfo read_foreground_info(pid_t pid, int pty_fd, std::string title);

// The same from a known foreground process group (`pgrp` below 1 when there is none).
// With `named`, the process whose command name `program` was read from is stored there.
ForegroundInfo foreground_info_for_pgrp(pid_t pid, pid_t pgrp, std::string title,
                                        std::string_view proc_root = kProcRoot,
                                        pid_t* named = nullptr);

// When `pid` is the sandbox wrapper: its first child that is neither the wrapper again
// nor its "log" helper.
std::optional<pid_t> sandboxed_child(pid_t pid, std::string_view proc_root = kProcRoot);

// /proc/{pid}/comm without trailing white space; empty when unreadable.
std::string proc_comm(pid_t pid, std::string_view proc_root = kProcRoot);
// The target of /proc/{pid}/cwd as UTF-8 (invalid bytes replaced); empty when unreadable.
std::string proc_cwd(pid_t pid, std::string_view proc_root = kProcRoot);
// Fields of /proc/{pid}/stat: the terminal's foreground process group and the parent;
// 0 when unreadable.
int32_t proc_stat_tpgid(pid_t pid, std::string_view proc_root = kProcRoot);
int32_t proc_stat_ppid(pid_t pid, std::string_view proc_root = kProcRoot);

}  // namespace dera

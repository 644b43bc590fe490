// The process behind a daemon's socket, for tests that start one out of their reach (a
// bridge starts it detached) and must see it or put it away.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "util/fd.h"
#include "util/helpers.h"

namespace dera::test_support {

// The pid of the process serving `socket_path`, or -1.
inline pid_t server_pid(const std::string& socket_path) {
    auto socket = connect_unix_stream(socket_path);
    if (!socket) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
}

// Whether `pid` runs still (a zombie waiting for its reaper counts as gone).
inline bool is_running(pid_t pid) {
    const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const size_t paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

}  // namespace dera::test_support

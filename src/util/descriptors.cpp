/*
 * Defines the process-wide descriptor lock and the flag helpers. pipe_cloexec creates and marks
 * both pipe ends while holding the lock, so a child started by another thread cannot inherit
 * either end before it is marked close-on-exec.
 */
#include "util/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace dera {

std::mutex fd_mutex;

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_nonblock(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<PipeEnds> pipe_cloexec() {
    std::lock_guard lock(fd_mutex);
    int fds[2];
    if (::pipe(fds) != 0) return Error::last_os();
    PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
    set_cloexec(ends.read_end.get());
    set_cloexec(ends.write_end.get());
    return ends;
}

}  // namespace dera

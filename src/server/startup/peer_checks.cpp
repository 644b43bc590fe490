/*
 * Decides what the accept loop does with each new peer and carries out refusals. check_peer
 * compares the peer's SO_PEERCRED uid with the daemon's effective uid, and only when the daemon's
 * own NoNewPrivs is 0 reads the peer's /proc status through proc_no_new_privs. A refused socket
 * gets one Error frame, is shut down for writing and parked in RefusedPeers, while
 * RefusalLogLimiter spaces out the log lines.
 */
#include "server/startup/peer_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "proto/error_code.h"
#include "proto/message.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {

namespace {

constexpr std::string_view kNoNewPrivsKey = "NoNewPrivs:";

}  // namespace

uint8_t no_new_privs_in_status(std::string_view status) {
    while (!status.empty()) {
        size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        // Drops the line and its newline; a last line without one consumes the rest.
        // "NoNewPrivs:\t0" trims to "0" and gives 0, "NoNewPrivs:\t1" gives 1.
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (line.starts_with(kNoNewPrivsKey)) {
            return trim_white_space(line.substr(kNoNewPrivsKey.size())) == "0" ? 0 : 1;
        }
    }
    return 2;
}

uint8_t proc_no_new_privs(std::string_view pid) {
    auto status = read_small_file("/proc/" + std::string(pid) + "/status");
    // Text that is not valid UTF-8 counts as unreadable (2), like a missing file.
    if (!status || !is_valid_utf8(*status)) return 2;
    return no_new_privs_in_status(*status);
}

uint8_t self_no_new_privs() {
    static std::once_flag once;
    static uint8_t value = 2;
    // call_once makes concurrent first callers wait for a single read; later calls return the
    // stored value.
    std::call_once(once, [] { value = proc_no_new_privs("self"); });
    return value;
}

std::optional<struct ucred> peer_credentials(int socket) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // A returned length other than sizeof(ucred) counts as unreadable, so a partly filled struct
    // is never used.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return cred;
}

PeerVerdict check_peer(int socket, uint8_t daemon_no_new_privs) {
    auto cred = peer_credentials(socket);
    if (!cred || cred->uid != ::geteuid()) return PeerVerdict::Drop;
    // With the daemon's value at 1 or 2, every peer of the same user is admitted untested.
    if (daemon_no_new_privs != 0) return PeerVerdict::Admit;

    // Read afresh for the sandbox test, as the pid is what matters here.
    cred = peer_credentials(socket);
    if (!cred || cred->pid <= 0) return PeerVerdict::Refuse;
    // Both an unreadable status (2) and a set flag (1) refuse the peer.
    if (proc_no_new_privs(std::to_string(cred->pid)) != 0) return PeerVerdict::Refuse;
    return PeerVerdict::Admit;
}

void RefusedPeers::keep(UniqueFd socket) {
    kept_.push_back(std::move(socket));
    // With kMaxKept 8, the ninth socket kept closes the oldest, so at most 8 stay open.
    if (kept_.size() > kMaxKept) kept_.pop_front();
}

bool RefusalLogLimiter::should_log() {
    const auto now = clock_();
    if (last_logged_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_logged_) < kSpacing) {
        return false;
    }
    last_logged_ = now;
    return true;
}

void refuse_sandboxed_peer(UniqueFd socket, RefusedPeers& refused, RefusalLogLimiter& limiter,
                           int log_fd) {
    if (limiter.should_log()) {
        auto cred = peer_credentials(socket.get());
        const pid_t pid = cred ? cred->pid : 0;
        log_line("ruxd: refused a client in a sandbox (pid " + std::to_string(pid) +
                     "); its sessions would run outside it",
                 log_fd);
    }
    const std::vector<uint8_t> frame = proto::encode_message(
        proto::Error{.req = 0, .code = kErrSandboxed, .message = std::string(kSandboxRefusal)});
    (void)send_all(socket.get(), frame);
    ::shutdown(socket.get(), SHUT_WR);
    // The socket stays open after the half-close so the peer can read the whole frame.
    refused.keep(std::move(socket));
}

}  // namespace dera

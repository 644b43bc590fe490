// The checks the accept loop makes on every new peer: only the daemon's own user gets in,
// and while the daemon itself runs outside a sandbox, a peer inside one (NoNewPrivs set) is
// refused, because the sessions it asked for would run outside the sandbox.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/time.h"

namespace dera {

// The "NoNewPrivs:" line of a /proc status text: 0 when its value is exactly "0", 1 for
// any other value, 2 when there is no such line.
uint8_t no_new_privs_in_status(std::string_view status);
// The same for "/proc/{pid}/status" ({pid} is "self" or a decimal process id); 2 when the
// file cannot be read as text.
uint8_t proc_no_new_privs(std::string_view pid);
// The daemon's own value, read once for the life of the process.
uint8_t self_no_new_privs();

// The peer's credentials (SO_PEERCRED), none when they cannot be read.
std::optional<struct ucred> peer_credentials(int socket);

// What the accept loop does with a new peer.
enum class PeerVerdict {
    Drop,    // another user, or credentials unknown: closed without a word
    Refuse,  // in a sandbox while the daemon is not: refused with an explanation
    Admit,
};
// `daemon_no_new_privs` is `self_no_new_privs()`; only when it is 0 are peers tested for a
// sandbox, and then a peer whose pid or status cannot be read is refused too.
PeerVerdict check_peer(int socket, uint8_t daemon_no_new_privs);

// The sockets of refused peers. They stay open (only shut down for writing) so that the
// peer reads the whole refusal; the oldest is closed once more than 8 are kept.
class RefusedPeers {
  public:
    static constexpr size_t kMaxKept = 8;
    void keep(UniqueFd socket);
    size_t size() const { return kept_.size(); }

  private:
    std::deque<UniqueFd> kept_;
};

// Lets a refusal be logged at most once a minute.
class RefusalLogLimiter {
  public:
    using Clock = std::function<MonoTime()>;
    static constexpr std::chrono::seconds kSpacing{60};

    explicit RefusalLogLimiter(Clock clock = [] { return MonoClock::now(); })
        : clock_(std::move(clock)) {}

    // True, and the instant remembered, when nothing was logged yet or the last logged
    // refusal is at least a minute old; refusals in between neither log nor move the instant.
    bool should_log();

  private:
    Clock clock_;
    std::optional<MonoTime> last_logged_;
};

// The refusal a sandboxed peer gets: an Error frame with code 7 and no request.
inline constexpr std::string_view kSandboxRefusal =
    "dera doesn't take clients from inside a sandbox: its sessions run outside it";

// Refuses a peer: logs it (when `limiter` allows) on `log_fd`, sends the Error frame, shuts
// the socket down for writing and keeps it in `refused`. Send failures are not looked at.
void refuse_sandboxed_peer(UniqueFd socket, RefusedPeers& refused, RefusalLogLimiter& limiter,
                           int log_fd = STDERR_FILENO);

}  // namespace dera

/*
 * Claims a daemon's Unix socket in a fixed order: claim_socket makes the socket's folder private,
 * takes an exclusive non-blocking flock on a lock file beside it, removes a leftover socket only
 * once the lock is held, then binds and listens. The listener and the lock descriptor are returned
 * together, and the lock lasts as long as its descriptor stays open. Each step returns the first
 * error it meets, and descriptors opened so far close as their UniqueFd owners go out of scope.
 */
#include "server/startup/socket_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/startup/private_dir.h"

namespace dera {

namespace {

// Both the error text and its recogniser use this prefix, so a caller can tell a held lock from
// other failures by the text alone.
constexpr std::string_view kLockHeldPrefix = "another ruxd is running on ";

// Files the daemon makes are its user's alone.
constexpr mode_t kPrivateFileMode = 0600;

}  // namespace

Result<UniqueFd> lock_socket_path(std::string_view lock_path, std::string_view socket_path) {
    auto path = c_path(lock_path);
    if (!path) return std::move(path).error();
    UniqueFd lock(
        ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!lock) return Error::last_os();
    // LOCK_NB makes a held lock fail at once instead of waiting, and any failure here is reported
    // with the held-lock text.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return Error::other(std::string(kLockHeldPrefix) + std::string(socket_path));
    }
    return lock;
}

bool is_lock_held_error(const Error& error) {
    return error.text().starts_with(kLockHeldPrefix);
}

Result<void> remove_stale_socket(std::string_view socket_path) {
    auto path = c_path(socket_path);
    if (!path) return std::move(path).error();
    // lstat rather than stat, so a symbolic link is judged as a link: one pointing at a socket is
    // still refused below.
    struct stat st {};
    // Nothing there, or nothing we can look at: bind reports whatever is wrong.
    if (::lstat(path->c_str(), &st) != 0) return {};
    if (!S_ISSOCK(st.st_mode)) {
        return Error::other(*path + " exists and is not a socket; not removing it");
    }
    // A failure shows up as the bind's address-in-use error.
    (void)::unlink(path->c_str());
    return {};
}

Result<UniqueFd> bind_listener(std::string_view socket_path) {
    if (socket_path.find('\0') != std::string_view::npos) {
        return Error::invalid_input("paths must not contain interior null bytes");
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The >= leaves room for the terminating null, which the zeroed address already holds.
    if (socket_path.size() >= sizeof addr.sun_path) {
        return Error::invalid_input("path must be shorter than SUN_LEN");
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    // The length counts that null, so a 10-byte path gives the offset of sun_path plus 11.
    const auto addr_len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_path.size() + 1);

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return Error::last_os();
    if (::bind(listener.get(), reinterpret_cast<const struct sockaddr*>(&addr), addr_len) != 0) {
        return Error::last_os();
    }
    // A negative backlog is the largest the system allows.
    if (::listen(listener.get(), -1) != 0) return Error::last_os();
    if (::chmod(addr.sun_path, kPrivateFileMode) != 0) return Error::last_os();
    return listener;
}

Result<ClaimedSocket> claim_socket(std::string_view socket_path) {
    if (auto private_dir = ensure_private_dir(socket_folder(socket_path)); !private_dir) {
        return std::move(private_dir).error();
    }
    // The lock comes before the removal, so a second daemon never touches the first's socket.
    auto lock = lock_socket_path(lock_path_for(socket_path), socket_path);
    if (!lock) return std::move(lock).error();
    if (auto removed = remove_stale_socket(socket_path); !removed) {
        return std::move(removed).error();
    }
    auto listener = bind_listener(socket_path);
    if (!listener) return std::move(listener).error();
    return ClaimedSocket{std::move(*listener), std::move(*lock)};
}

}  // namespace dera

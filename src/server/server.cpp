/*
 * Implements the daemon's shared Server: its construction, the hooks sessions call to leave the
 * session map or to track unreaped programs, lookup of a session by id, a never-zero random
 * number, and the idle clock that records when the daemon last had neither sessions nor clients.
 */
#include "server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "session/session.h"

namespace dera {

// drop_folder can read config because config is declared, and so initialised, before it. A new
// server counts as idle from the moment it is built.
Server::Server(ServeConfig serve_config, uint64_t id)
    : config(std::move(serve_config)),
      drop_folder(config.dropped_dir),
      daemon_id(id),
      idle_since(MonoClock::now()) {}

bool Server::compress_idle_terminals() const {
    return config.compress;
}

void Server::remove_session(const Session& session) {
    {
        std::lock_guard lock(sessions_mutex);
        auto it = sessions.find(session.id);
        // An entry with the same id but another Session object is left in place.
        if (it != sessions.end() && it->second.get() == &session) sessions.erase(it);
    }
    // Called after sessions_mutex is released, because update_idle_clock takes that mutex itself.
    update_idle_clock(*this);
}

void Server::add_stray(pid_t pid) {
    std::lock_guard lock(strays_mutex);
    strays.insert(pid);
}

void Server::forget_stray(pid_t pid) {
    std::lock_guard lock(strays_mutex);
    strays.erase(pid);
}

std::shared_ptr<Session> find_session(Server& server, uint32_t id) {
    std::lock_guard lock(server.sessions_mutex);
    auto it = server.sessions.find(id);
    if (it == server.sessions.end()) return nullptr;
    return it->second;
}

namespace {

bool read_urandom(uint64_t& out) {
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    uint8_t bytes[8];
    size_t got = 0;
    // Short reads continue and EINTR retries; end of file or any other error before 8 bytes gives
    // false.
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    out = 0;
    // bytes[0] becomes the lowest byte, so 01 00 00 00 00 00 00 00 gives 1.
    for (int i = 7; i >= 0; --i) out = (out << 8) | bytes[i];  // little-endian
    return true;
}

uint64_t clock_seed() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock before the epoch counts as 0.
    const uint64_t clock = nanos > 0 ? static_cast<uint64_t>(nanos) : 0;
    // Shifting the pid up 40 bits puts it above the fast-changing low bits of the nanosecond
    // count.
    return clock ^ (static_cast<uint64_t>(::getpid()) << 40);
}

}  // namespace

uint64_t random_u64() {
    uint64_t value = 0;
    if (!read_urandom(value)) value = clock_seed();
    // A zero result becomes 1.
    return value == 0 ? 1 : value;
}

void update_idle_clock(Server& server) {
    // sessions_mutex, clients_mutex, then idle_mutex, following the lock order. idle_since is set
    // only on the change to idle, so a daemon that was already idle keeps its earlier time.
    std::lock_guard sessions_lock(server.sessions_mutex);
    std::lock_guard clients_lock(server.clients_mutex);
    const bool idle = server.sessions.empty() && server.clients.empty();
    std::lock_guard idle_lock(server.idle_mutex);
    if (!idle) {
        server.idle_since.reset();
    } else if (!server.idle_since) {
        server.idle_since = MonoClock::now();
    }
}

}  // namespace dera

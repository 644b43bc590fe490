#include "handoff/in_transit.h"

#include <algorithm>

#include "connection/connection.h"
#include "server/server.h"

#if defined(__SANITIZE_THREAD__)
#define DERA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DERA_THREAD_SANITIZER 1
#endif
#endif

namespace dera {

namespace {

using Clock = FilesInTransit::Clock;

// Locks `mutex` unless `deadline` passes first. The wait is on the steady clock, which
// the C++ library waits on with pthread_mutex_clocklock. ThreadSanitizer's runtime (as
// of GCC 12) does not know that call and would take every later unlock for a fault, so
// a build with it waits in short steps of the system clock instead.
std::unique_lock<std::timed_mutex> lock_by(std::timed_mutex& mutex, Clock::time_point deadline) {
#ifdef DERA_THREAD_SANITIZER
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return {mutex, std::try_to_lock};
        const auto step = std::min<Clock::duration>(left, std::chrono::milliseconds(10));
        if (mutex.try_lock_until(std::chrono::system_clock::now() + step)) {
            return {mutex, std::adopt_lock};
        }
    }
#else
    return {mutex, deadline};
#endif
}

}  // namespace

std::optional<FilesInTransit> FilesInTransit::hold(Server& server, Clock::time_point deadline) {
    FilesInTransit held{std::unique_lock(server.clients_mutex)};
    held.connections_.reserve(server.clients.size());
    held.locks_.reserve(server.clients.size());
    for (const auto& [id, connection] : server.clients) {
        std::unique_lock lock = lock_by(connection->transfers.mutex, deadline);
        if (!lock.owns_lock()) return std::nullopt;  // what was taken is let go here
        held.connections_.push_back(connection);
        held.locks_.push_back(std::move(lock));
    }
    return held;
}

void FilesInTransit::let_answers_out(Clock::time_point deadline) {
    for (const auto& connection : connections_) {
        const uint64_t mark = connection->file_done_mark;  // under its transfers mutex
        if (mark != 0) wait_sent(*connection, mark, deadline);
    }
}

std::vector<DroppedFile> FilesInTransit::drop() {
    std::vector<DroppedFile> dropped;
    for (const auto& connection : connections_) {
        auto& map = connection->transfers.map;
        for (const auto& entry : map) dropped.push_back({connection, entry.first});
        map.clear();
    }
    return dropped;
}

void FilesInTransit::release() {
    locks_.clear();
    if (clients_.owns_lock()) clients_.unlock();
}

}  // namespace dera

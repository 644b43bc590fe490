#include "handoff/in_transit.h"

#include "connection/connection.h"
#include "server/server.h"

namespace dera {

std::optional<FilesInTransit> FilesInTransit::hold(Server& server, Clock::time_point deadline) {
    FilesInTransit held{std::unique_lock(server.clients_mutex)};
    held.connections_.reserve(server.clients.size());
    held.locks_.reserve(server.clients.size());
    for (const auto& [id, connection] : server.clients) {
        std::unique_lock lock(connection->transfers.mutex, deadline);
        if (!lock.owns_lock()) return std::nullopt;  // what was taken is let go here
        held.connections_.push_back(connection);
        held.locks_.push_back(std::move(lock));
    }
    return held;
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

// The files in transit on every connection, held still for the last moment before the
// upgrade's exec. The exec ends every connection without its reader's clean-up, and a
// file still in transit must not outlive its connection: its part file and its folder
// are removed first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace dera {

struct Server;
struct Connection;

// How long the upgrade waits for every connection's files together. A piece or a file's
// finish that takes longer (a disk that hangs, say) refuses the upgrade rather than
// keep every session frozen behind it.
inline constexpr std::chrono::seconds kInTransitWait{2};

// How long the upgrade, once it holds the files, lets the writers send the answers about
// files already done with (a FileDone queued, not yet on the wire), for all connections
// together: a client that does not read cannot hold the upgrade longer.
inline constexpr std::chrono::milliseconds kAnswersWait{300};

// One file in transit that went: its connection and the client's transfer id.
struct DroppedFile {
    std::shared_ptr<Connection> connection;
    uint32_t xfer = 0;
};

// While held, the client map and every connection's transfers mutex stay locked: no
// connection comes or goes, and no file starts, grows or finishes. Letting it go (or
// its end) unlocks them all.
class FilesInTransit {
  public:
    using Clock = std::chrono::steady_clock;

    // Locks the client map, then each connection's transfers mutex, all by `deadline`.
    // None when one of them was not free by then; nothing stays locked.
    static std::optional<FilesInTransit> hold(Server& server, Clock::time_point deadline);

    // Gives each connection's writer until `deadline` to send the answers about files
    // queued so far; a file finished just before the hold is then known to its sender
    // before the exec ends the connection. One not out by then stays unsent.
    void let_answers_out(Clock::time_point deadline);

    // Drops every file in transit as the end of its connection does (its part file and
    // its folder go); which files they were.
    std::vector<DroppedFile> drop();

    void release();

  private:
    explicit FilesInTransit(std::unique_lock<std::mutex> clients) : clients_(std::move(clients)) {}

    std::unique_lock<std::mutex> clients_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::unique_lock<std::timed_mutex>> locks_;  // destroyed first
};

}  // namespace dera

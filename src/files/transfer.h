// Files dropped into panes: a client announces a file (FileBegin), sends it in pieces
// (FileData) and gets FileAck with the running total after each piece, then one
// FileDone with the stored file's path or the reason it was not saved. Each file is
// written under a hidden name in a private folder of its own inside the dropped-files
// folder and renamed when its last byte has arrived.
//
// The functions here hand each answer for the client to the caller's sink, which
// queues it for the connection's writer; nothing is sent from here. A file is finished
// (flushed, closed and renamed), logged and answered while the connection's transfers
// mutex is still held, so that whoever takes the mutex finds each file either in the
// map or done with and answered: the upgrade, which must leave no part file behind its
// exec and must not end a connection before it learns that its file was saved, relies
// on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/message.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

// At most this many files may be in transit on one connection.
inline constexpr size_t kMaxTransfers = 4;
// The largest file a client may send: 16 GiB.
inline constexpr uint64_t kMaxDropSize = 16ull << 30;
// The largest piece of a file in one FileData.
inline constexpr size_t kMaxFilePiece = 1u << 20;

// FileData's last byte.
inline constexpr uint8_t kPieceMore = 0;
inline constexpr uint8_t kPieceLast = 1;
inline constexpr uint8_t kPieceCancel = 2;

// One file in transit. Unless `keep` is set, letting it go closes its descriptor and
// removes its part file and, when it is empty, the folder that holds it; failures
// there are ignored. A moved-from Transfer owns nothing.
struct Transfer {
    std::string part_path;   // the per-file folder joined with ".{name}.part"
    std::string final_path;  // the per-file folder joined with {name}
    uint64_t size = 0;       // the byte count the client announced
    uint64_t got = 0;        // bytes written so far
    UniqueFd fd;             // the part file, open for writing; closed once finished
    bool keep = false;       // set once the part file has become final_path

    Transfer() = default;
    Transfer(Transfer&& other) noexcept;
    Transfer& operator=(Transfer&& other) noexcept;
    ~Transfer();
};

// A connection's files in transit, keyed by the client's transfer id. The mutex is timed
// so that the upgrade can give up on a file that a slow disk keeps in its mutex.
struct FileTransfers {
    std::timed_mutex mutex;
    std::map<uint32_t, Transfer> map;  // guarded by mutex
};

// Where files are stored: the dropped-files folder (none: files are refused) and the
// process-wide counter that numbers the per-file folders.
struct DropPlace {
    const std::optional<std::string>& folder;
    std::atomic<uint32_t>& counter;
};

// Takes the entry out of the map.
std::optional<Transfer> take_transfer(std::map<uint32_t, Transfer>& map, uint32_t xfer);
// Puts the entry in the map, giving back the one it displaced.
std::optional<Transfer> put_transfer(std::map<uint32_t, Transfer>& map, uint32_t xfer,
                                     Transfer transfer);

// Writes one piece at the end of the part file; the new total, or the error text.
Result<uint64_t> write_transfer_piece(Transfer& transfer, std::span<const uint8_t> data);

// Ends a transfer whose last piece has arrived: flushes the data to the disk, closes the
// part file and renames it to its final name, giving that path. A file of fewer bytes
// than announced, or one that cannot be flushed, closed or renamed, is removed with its
// folder and gives the error text. Called with the transfers mutex held.
Result<std::string> finish_transfer(Transfer transfer);

// Called by finish_transfer after the part file is flushed and closed and before it is
// renamed, with the transfers mutex held. Empty outside tests, which set it before any
// transfer starts to hold a file in its finishing step.
extern std::function<void()> transfer_finishing_hook;

// Logs the outcome of a transfer and makes its FileDone: the stored path, or the error.
proto::FileDone file_done(uint32_t xfer, const Result<std::string>& outcome);

// Takes an answer for the client, called with the transfers mutex held.
using TransferAnswer = std::function<void(const proto::Message&)>;

// FileBegin: starts a file (or stores an empty one at once). The answer is FileAck
// {xfer, 0} for a file that awaits its pieces, else FileDone.
void begin_transfer(FileTransfers& transfers, DropPlace place, uint32_t xfer, std::string_view name,
                    uint64_t size, const TransferAnswer& answer);

// FileData: writes a piece, cancels (last 2) or finishes the transfer. The answer is
// FileAck with the running total, FileDone when the transfer ended, or none (a cancel,
// an unknown transfer id).
void receive_file_piece(FileTransfers& transfers, uint32_t xfer, uint8_t last,
                        std::span<const uint8_t> data, const TransferAnswer& answer);

// Drops every file in transit: the end of the connection.
void drop_all_transfers(FileTransfers& transfers);

}  // namespace dera

/*
 * Receives dropped files piece by piece into a hidden part file and renames it into place once it
 * is complete. begin_transfer checks the limits and the room, makes a private per-file folder,
 * opens the part file and stores the Transfer in the map under FileTransfers::mutex.
 * receive_file_piece appends pieces and answers each with a FileAck of the bytes so far; on the
 * last piece or at the full size it hands the Transfer to finish_transfer. A Transfer owns its
 * files: destroying one not marked keep removes its part file and folder, so erasing, replacing or
 * clearing map entries cleans up unfinished files. Failures and completions are reported through
 * the answer callback as a FileDone.
 */
#include "files/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "files/drop_folder.h"
#include "files/file_name.h"
#include "util/helpers.h"
#include "util/utf8.h"

namespace dera {

namespace {

// For "/x/y" this gives "/x", and for "/y" it gives "/".
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
    // Called only with folders returned by make_drop_folder, which are never empty.
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Every check made before anything of the file is written.
Result<void> check_begin(size_t in_transit, DropPlace place, uint64_t size) {
    // in_transit is the map size after a reused id was taken out, so a replacement does not count
    // against the limit.
    if (in_transit >= kMaxTransfers) {
        return Error::other("more than " + std::to_string(kMaxTransfers) + " files at once");
    }
    if (size > kMaxDropSize) {
        // kMaxDropSize >> 30 shows the limit in units of 2^30 bytes.
        return Error::other(format_size(size) + " is more than rux sends (" +
                            std::to_string(kMaxDropSize >> 30) + " GB)");
    }
    if (!place.folder) return Error::other("this ruxd has no home folder to keep files in");
    // The folder is made if missing, and its ownership is checked, for every new file.
    if (auto ready = prepare_drop_folder(*place.folder); !ready) return ready.error();
    // When the free room cannot be told, the file is let through.
    if (auto room = free_room(*place.folder)) {
        if (auto refusal = room_refusal(size, *room)) return Error::other(*refusal);
    }
    return {};
}

// The part file in a new per-file folder, ready for its first piece.
Result<Transfer> open_transfer(DropPlace place, std::string_view sent_name, uint64_t size) {
    const std::string name = sanitize_file_name(sent_name);
    // Every file gets its own new folder, so two files sent under the same name do not meet.
    auto folder = make_drop_folder(*place.folder, place.counter);
    if (!folder) return std::move(folder).error();

    Transfer transfer;
    // The part file carries a leading dot and a ".part" suffix beside the final name, and gets the
    // final name only in finish_transfer.
    transfer.part_path = join(*folder, "." + name + ".part");
    transfer.final_path = join(*folder, name);
    transfer.size = size;
    // O_EXCL with O_NOFOLLOW refuses an existing file or link at that path; mode 0600 keeps the
    // file to this user.
    transfer.fd.reset(::open(transfer.part_path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!transfer.fd) {
        const Error failure = Error::last_os();
        // The new folder stays behind, empty: nothing of this transfer is to be removed.
        transfer.keep = true;
        return Error::other("couldn't write in " + utf8_lossy(*folder) + ": " + failure.text());
    }
    return transfer;
}

}  // namespace

std::function<void()> transfer_finishing_hook;

// The moved-from Transfer is left with keep set and empty paths, so its destructor removes
// nothing; only the new owner cleans up.
Transfer::Transfer(Transfer&& other) noexcept
    : part_path(std::exchange(other.part_path, {})),
      final_path(std::exchange(other.final_path, {})),
      size(other.size),
      got(other.got),
      fd(std::move(other.fd)),
      keep(std::exchange(other.keep, true)) {}

Transfer& Transfer::operator=(Transfer&& other) noexcept {
    if (this != &other) {
        // The current contents move into a temporary whose destructor removes their files (unless
        // kept) before this object takes over other's.
        Transfer gone(std::move(*this));
        part_path = std::exchange(other.part_path, {});
        final_path = std::exchange(other.final_path, {});
        size = other.size;
        got = other.got;
        fd = std::move(other.fd);
        keep = std::exchange(other.keep, true);
    }
    return *this;
}

Transfer::~Transfer() {
    // The descriptor is closed before the unlink.
    fd.reset();
    if (keep || part_path.empty()) return;
    ::unlink(part_path.c_str());
    ::rmdir(parent_of(part_path).c_str());  // only when empty
}

std::optional<Transfer> take_transfer(std::map<uint32_t, Transfer>& map, uint32_t xfer) {
    // extract unhooks the node without destroying the Transfer; dropping the returned optional
    // runs the destructor and removes its part file.
    auto node = map.extract(xfer);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::optional<Transfer> put_transfer(std::map<uint32_t, Transfer>& map, uint32_t xfer,
                                     Transfer transfer) {
    // The old entry is taken out first because emplace does not overwrite an existing key.
    std::optional<Transfer> displaced = take_transfer(map, xfer);
    map.emplace(xfer, std::move(transfer));
    return displaced;
}

Result<uint64_t> write_transfer_piece(Transfer& transfer, std::span<const uint8_t> data) {
    // Comparing against the bytes left, rather than got plus the piece, cannot overflow, since got
    // never passes size.
    if (data.size() > transfer.size - transfer.got) {
        return Error::other("more arrived than the file was said to hold");
    }
    if (!transfer.fd) return Error::other("the file is closed");
    if (auto written = write_all(transfer.fd.get(), data); !written) {
        return Error::other("couldn't write " + utf8_lossy(transfer.final_path) + ": " +
                            written.error().text());
    }
    // got grows only after write_all succeeded; on an error the caller takes the transfer out and
    // so destroys it.
    transfer.got += data.size();
    return transfer.got;
}

Result<std::string> finish_transfer(Transfer transfer) {
    // A piece flagged last with fewer bytes than announced fails here, and the destructor then
    // removes the part file.
    if (transfer.got != transfer.size) {
        return Error::other(std::to_string(transfer.got) + " of " + std::to_string(transfer.size) +
                            " bytes arrived");
    }
    const auto failed = [&](const Error& error) {
        return Error::other("couldn't finish " + utf8_lossy(transfer.final_path) + ": " +
                            error.text());
    };
    // A write error may first show when the data reaches the disk or at the close: the
    // file counts as saved only once both went well.
    if (::fdatasync(transfer.fd.get()) != 0) return failed(Error::last_os());
    // release hands the descriptor over to close, so the destructor does not close it a second
    // time even when close fails.
    if (::close(transfer.fd.release()) != 0) return failed(Error::last_os());
    // The hook runs after the close and before the rename, while the part file is complete but not
    // yet in place.
    if (transfer_finishing_hook) transfer_finishing_hook();
    // A failed rename leaves keep false, so the part file and its folder are removed.
    if (::rename(transfer.part_path.c_str(), transfer.final_path.c_str()) != 0) {
        return failed(Error::last_os());
    }
    transfer.keep = true;
    return transfer.final_path;
}

proto::FileDone file_done(uint32_t xfer, const Result<std::string>& outcome) {
    if (!outcome) {
        log_line("ruxd: a file for a pane wasn't saved: " + outcome.error().text());
        return proto::FileDone{xfer, false, outcome.error().text()};
    }
    const std::string& path = *outcome;
    struct stat st {};
    // The reported length is read back from the saved file, and is 0 when stat fails.
    const uint64_t length = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    log_line("ruxd: a file for a pane: " + std::to_string(length) + " bytes, saved in " +
             utf8_lossy(parent_of(path)));
    return proto::FileDone{xfer, true, utf8_lossy(path)};
}

void begin_transfer(FileTransfers& transfers, DropPlace place, uint32_t xfer, std::string_view name,
                    uint64_t size, const TransferAnswer& answer) {
    std::lock_guard lock(transfers.mutex);
    // A reused id replaces the transfer it named, without a FileDone for it.
    take_transfer(transfers.map, xfer);

    // answer is called with transfers.mutex held on every path here, which the file_done_mark in
    // connection.h relies on.
    if (auto checked = check_begin(transfers.map.size(), place, size); !checked) {
        answer(file_done(xfer, checked.error()));
        return;
    }
    auto transfer = open_transfer(place, name, size);
    if (!transfer) {
        answer(file_done(xfer, transfer.error()));
        return;
    }
    // An empty file is finished at once and never enters the map.
    if (size == 0) {
        answer(file_done(xfer, finish_transfer(std::move(*transfer))));
        return;
    }
    put_transfer(transfers.map, xfer, std::move(*transfer));
    // The first FileAck reports 0 bytes received.
    answer(proto::FileAck{xfer, 0});
}

void receive_file_piece(FileTransfers& transfers, uint32_t xfer, uint8_t last,
                        std::span<const uint8_t> data, const TransferAnswer& answer) {
    std::lock_guard lock(transfers.mutex);
    // A cancel removes the transfer and its part file with no answer, and does nothing for an
    // unknown id.
    if (last == kPieceCancel) {
        take_transfer(transfers.map, xfer);
        return;
    }
    auto found = transfers.map.find(xfer);
    // Pieces for an unknown or finished id are ignored, with no answer.
    if (found == transfers.map.end()) return;

    Transfer& transfer = found->second;
    // An oversized piece fails the transfer before anything of it is written.
    Result<uint64_t> got = data.size() > kMaxFilePiece
                               ? Result<uint64_t>(Error::other("a piece too large"))
                               : write_transfer_piece(transfer, data);
    if (!got) {
        take_transfer(transfers.map, xfer);
        answer(file_done(xfer, got.error()));
        return;
    }
    // Finishes on the flag or at the declared size, whichever comes first. The Transfer leaves the
    // map before finish_transfer, so a failure there destroys it.
    if (last == kPieceLast || *got == transfer.size) {
        std::optional<Transfer> done = take_transfer(transfers.map, xfer);
        answer(file_done(xfer, finish_transfer(std::move(*done))));
        return;
    }
    answer(proto::FileAck{xfer, *got});
}

void drop_all_transfers(FileTransfers& transfers) {
    std::lock_guard lock(transfers.mutex);
    // Clearing destroys every Transfer, which removes each unfinished part file and its folder; no
    // FileDone is sent.
    transfers.map.clear();
}

}  // namespace dera

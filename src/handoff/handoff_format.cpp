/*
 * Encodes a Handoff into the file's bytes and decodes them back. Writing puts the magic first,
 * then the header fields through a length-checking Writer, then each session as a blob whose
 * length is patched in front once the blob is complete. Reading takes the whole file from offset 0
 * and checks magic and format. parse_all bounds every count by the file's size, decodes each
 * session from its own span of the file, and rejects implausible pids, repeated ids and bad or
 * repeated descriptors. The public entry points turn allocation failures into "handoff: out of
 * memory" errors.
 */
#include "handoff/handoff_format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "proto/payload.h"
#include "util/fd.h"

namespace dera {

namespace {

using proto::PayloadCursor;

// The starting buffer for the whole file, the extra room reserved per session beyond its two
// largest fields, and the read step.
constexpr size_t kFileBufferStart = 64 * 1024;
constexpr size_t kBlobSlack = 256;
constexpr size_t kReadPiece = 1 << 20;
// The smallest descriptor a handoff may name: 0 to 2 are the standard streams.
constexpr int32_t kFirstHandoffFd = 3;

// ---- writing --------------------------------------------------------------------

// Appends fields, refusing any length or count above the limit. The first refusal
// sticks; later appends do nothing.
class Writer {
  public:
    Writer(std::vector<uint8_t>& out, uint64_t max_length) : out_(out), max_(max_length) {}

    bool failed() const { return failed_; }
    uint64_t too_long() const { return too_long_; }

    // Fixed-width fields are appended even after a refusal; callers drop the output once failed()
    // is set.
    void u8(uint8_t v) { proto::put_u8(out_, v); }
    void u16(uint16_t v) { proto::put_u16(out_, v); }
    void u32(uint32_t v) { proto::put_u32(out_, v); }
    void u64(uint64_t v) { proto::put_u64(out_, v); }
    void flag(bool v) { proto::put_bool(out_, v); }
    // Every length and count is written as a u32, so `max_` must not exceed UINT32_MAX;
    // write_handoff clamps it.
    bool length(uint64_t n) {
        if (failed()) return false;
        if (n > max_) {
            failed_ = true;
            too_long_ = n;
            return false;
        }
        u32(static_cast<uint32_t>(n));
        return true;
    }
    void bytes(std::span<const uint8_t> b) {
        if (length(b.size())) out_.insert(out_.end(), b.begin(), b.end());
    }
    void text(std::string_view t) {
        if (length(t.size())) out_.insert(out_.end(), t.begin(), t.end());
    }
    // The count goes first, then each text with its own length.
    void texts(std::span<const std::string> list) {
        if (!length(list.size())) return;
        for (const auto& t : list) text(t);
    }

  private:
    std::vector<uint8_t>& out_;
    uint64_t max_;
    bool failed_ = false;
    uint64_t too_long_ = 0;
};

// One session blob, appended with its length in front (patched once the blob is done).
bool write_session(std::vector<uint8_t>& out, const HandoffSession& h, uint64_t max_length,
                   uint64_t& too_long) {
    const CarriedSession& s = h.state;
    const size_t length_at = out.size();
    out.reserve(out.size() + 4 + h.snapshot.size() + s.pending_input.size() + kBlobSlack);
    // A placeholder for the blob's length, overwritten below once the size is known.
    proto::put_u32(out, 0);
    const size_t start = out.size();
    Writer w(out, max_length);
    w.u32(s.id);
    w.text(s.key);
    w.u32(s.pid);
    w.texts(s.argv);
    w.u64(s.created);
    w.u32(static_cast<uint32_t>(h.pty_fd));
    w.u16(s.cols);
    w.u16(s.rows);
    w.u32(s.cell_w);
    w.u32(s.cell_h);
    w.u64(s.scrollback);
    w.bytes(h.snapshot);
    w.bytes(s.pending_input);
    w.flag(s.held_input.has_value());
    if (s.held_input) {
        w.bytes(s.held_input->data);
        w.u64(s.held_input->ms_left);
    }
    w.flag(s.colors.has_value());
    if (s.colors) {
        w.flag(s.colors->dark);
        w.bytes(s.colors->rgb);
    }
    w.flag(s.close_requested);
    w.text(s.title);
    w.text(s.cwd);
    w.text(s.program);
    w.flag(s.busy);
    // The count is stored in one byte, so 256 parts or more is refused, with the count as the
    // offending size.
    if (s.notepad.size() > UINT8_MAX) {
        too_long = s.notepad.size();
        return false;
    }
    w.u8(static_cast<uint8_t>(s.notepad.size()));
    for (const auto& part : s.notepad) {
        w.u64(part.rev);
        w.bytes(part.data);
    }
    w.flag(s.progress_busy);
    w.flag(s.progress_busy_seen);
    if (w.failed()) {
        too_long = w.too_long();
        return false;
    }
    const uint64_t blob = out.size() - start;
    // Each field may fit and the blob still be too long for its u32 prefix. For example, with a
    // limit of 100, a 60-byte snapshot and 50 bytes of pending input pass alone, but the blob is
    // over 110 bytes.
    if (blob > max_length) {
        too_long = blob;
        return false;
    }
    // Patches the length, low byte first, into the four bytes reserved above.
    for (size_t i = 0; i < 4; ++i) out[length_at + i] = static_cast<uint8_t>(blob >> (8 * i));
    return true;
}

// The whole file, magic first; write_handoff turns running out of memory into an error.
Result<std::vector<uint8_t>> encode_handoff(const Handoff& h, uint64_t max_length) {
    std::vector<uint8_t> out;
    out.reserve(kFileBufferStart);
    out.insert(out.end(), kHandoffMagic.begin(), kHandoffMagic.end());
    Writer w(out, max_length);
    w.u32(kHandoffFormat);
    w.text(h.version);
    w.u64(h.daemon_id);
    w.u32(h.next_session_id);
    w.u32(static_cast<uint32_t>(h.listener_fd));
    w.u32(static_cast<uint32_t>(h.lock_fd));
    // After a refusal, both the pid loop and the session count are skipped, and the failure is
    // reported just below.
    if (w.length(h.stray_pids.size())) {
        for (const uint32_t pid : h.stray_pids) w.u32(pid);
    }
    w.length(h.sessions.size());
    if (w.failed()) {
        return handoff_error("a field of " + std::to_string(w.too_long()) + " bytes");
    }
    for (const auto& session : h.sessions) {
        uint64_t too_long = 0;
        if (!write_session(out, session, max_length, too_long)) {
            return handoff_error("session " + std::to_string(session.state.id) + ": a field of " +
                                 std::to_string(too_long) + " bytes");
        }
    }
    return out;
}

// ---- reading --------------------------------------------------------------------

Error short_payload() {
    return Error::invalid_data("short payload");
}

// A descriptor number a daemon could have handed over.
bool plausible_fd(int32_t fd) {
    return fd >= kFirstHandoffFd;
}

bool plausible_pid(uint32_t pid) {
    return pid >= 1 && pid <= kHandoffMaxPid;
}

// Reads into `var`, or returns the read's error from the enclosing function.
#define TRY_READ(var, expr)                                \
    auto var##_read = (expr);                              \
    if (!var##_read) return std::move(var##_read).error(); \
    auto var = std::move(var##_read).value()

// The cursor sees only this session's blob, so a bad length inside it cannot reach the next
// session. Bytes left over after the last field are not checked.
Result<HandoffSession> read_session(std::span<const uint8_t> blob) {
    PayloadCursor c(blob);
    HandoffSession h;
    CarriedSession& s = h.state;
    TRY_READ(id, c.read_u32());
    s.id = id;
    TRY_READ(key, c.read_string());
    s.key = std::move(key);
    TRY_READ(pid, c.read_u32());
    s.pid = pid;
    TRY_READ(argv, c.read_string_list());
    s.argv = std::move(argv);
    TRY_READ(created, c.read_u64());
    s.created = created;
    TRY_READ(pty_fd, c.read_u32());
    h.pty_fd = static_cast<int32_t>(pty_fd);
    TRY_READ(cols, c.read_u16());
    s.cols = cols;
    TRY_READ(rows, c.read_u16());
    s.rows = rows;
    TRY_READ(cell_w, c.read_u32());
    s.cell_w = cell_w;
    TRY_READ(cell_h, c.read_u32());
    s.cell_h = cell_h;
    TRY_READ(scrollback, c.read_u64());
    s.scrollback = scrollback;
    TRY_READ(snapshot, c.read_bytes());
    h.snapshot = std::move(snapshot);
    TRY_READ(pending, c.read_bytes());
    s.pending_input = std::move(pending);
    TRY_READ(held, c.read_u8());
    // Any nonzero flag byte means the part is present.
    if (held != 0) {
        TRY_READ(data, c.read_bytes());
        TRY_READ(ms_left, c.read_u64());
        s.held_input = CarriedHeldInput{std::move(data), ms_left};
    }
    TRY_READ(has_colors, c.read_u8());
    if (has_colors != 0) {
        TRY_READ(dark, c.read_u8());
        TRY_READ(rgb, c.read_bytes());
        s.colors = CarriedColors{dark != 0, std::move(rgb)};
    }
    TRY_READ(close_requested, c.read_u8());
    s.close_requested = close_requested != 0;
    TRY_READ(title, c.read_string());
    s.title = std::move(title);
    TRY_READ(cwd, c.read_string());
    s.cwd = std::move(cwd);
    TRY_READ(program, c.read_string());
    s.program = std::move(program);
    TRY_READ(busy, c.read_u8());
    s.busy = busy != 0;

    // The notepad and the progress flags may be missing at the end of a blob.
    auto parts = c.read_u8();
    // A blob that ends before the notepad count gives no notepad parts. A notepad that starts but
    // is cut short is an error. A missing progress flag reads as false.
    if (!parts) return h;
    for (uint8_t i = 0; i < *parts; ++i) {
        TRY_READ(rev, c.read_u64());
        TRY_READ(data, c.read_bytes());
        s.notepad.push_back(CarriedNotepadPart{rev, std::move(data)});
    }
    auto progress_busy = c.read_u8();
    s.progress_busy = progress_busy && *progress_busy != 0;
    auto progress_busy_seen = c.read_u8();
    s.progress_busy_seen = progress_busy_seen && *progress_busy_seen != 0;
    return h;
}

// What a daemon would trust: pids, ids and descriptors.
Result<void> check_values(const Handoff& h) {
    // One set for every descriptor, so the listener, the lock and each pty must all differ.
    std::set<int32_t> fds;
    auto take_fd = [&](int32_t fd, const std::string& whose) -> Result<void> {
        // Descriptors arrive as u32 cast to int32, so a value of 0x80000000 or more is negative
        // and refused here. This is how the upper bound holds.
        if (!plausible_fd(fd)) {
            return handoff_error(whose + " has descriptor " + std::to_string(fd));
        }
        if (!fds.insert(fd).second) {
            return handoff_error("descriptor " + std::to_string(fd) + " is named twice");
        }
        return {};
    };
    if (auto ok = take_fd(h.listener_fd, "the listener"); !ok) return ok;
    if (auto ok = take_fd(h.lock_fd, "the lock"); !ok) return ok;
    for (const uint32_t pid : h.stray_pids) {
        if (!plausible_pid(pid)) return handoff_error("stray pid " + std::to_string(pid));
    }
    std::set<uint32_t> ids;
    for (const auto& session : h.sessions) {
        const CarriedSession& s = session.state;
        const std::string name = "session " + std::to_string(s.id);
        if (!ids.insert(s.id).second) return handoff_error(name + " is there twice");
        if (!plausible_pid(s.pid)) {
            return handoff_error(name + " has pid " + std::to_string(s.pid));
        }
        if (auto ok = take_fd(session.pty_fd, name); !ok) return ok;
    }
    return {};
}

Result<Handoff> parse_all(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHandoffMagic.size() ||
        !std::equal(kHandoffMagic.begin(), kHandoffMagic.end(), bytes.begin())) {
        return handoff_error("not a handoff");
    }
    // Each stray pid takes 4 bytes, and each session at least its 4-byte length. For example, 1000
    // bytes after the magic allow at most 250 of either, so a forged count cannot drive a huge
    // loop.
    const uint64_t quarter = (bytes.size() - kHandoffMagic.size()) / 4;
    PayloadCursor c(bytes);
    c.pos = kHandoffMagic.size();
    Handoff h;
    TRY_READ(format, c.read_u32());
    if (format != kHandoffFormat) {
        return handoff_error("format " + std::to_string(format) + "; this ruxd reads up to 1");
    }
    TRY_READ(version, c.read_string());
    h.version = std::move(version);
    TRY_READ(daemon_id, c.read_u64());
    h.daemon_id = daemon_id;
    TRY_READ(next_id, c.read_u32());
    h.next_session_id = next_id;
    TRY_READ(listener_fd, c.read_u32());
    h.listener_fd = static_cast<int32_t>(listener_fd);
    TRY_READ(lock_fd, c.read_u32());
    h.lock_fd = static_cast<int32_t>(lock_fd);

    TRY_READ(strays, c.read_u32());
    if (strays > quarter) return handoff_error("stray count");
    // Never more room than the bytes left can fill.
    h.stray_pids.reserve(std::min<uint64_t>(strays, c.remaining() / 4));
    for (uint32_t i = 0; i < strays; ++i) {
        TRY_READ(pid, c.read_u32());
        h.stray_pids.push_back(pid);
    }

    TRY_READ(sessions, c.read_u32());
    if (sessions > quarter) return handoff_error("session count");
    for (uint32_t i = 0; i < sessions; ++i) {
        TRY_READ(length, c.read_u32());
        // A blob that claims more than the file holds ends the parse before any subspan is taken.
        if (c.remaining() < length) return short_payload();
        const auto blob = bytes.subspan(c.pos, length);
        c.pos += length;
        TRY_READ(session, read_session(blob));
        h.sessions.push_back(std::move(session));
    }
    if (auto ok = check_values(h); !ok) return std::move(ok).error();
    // The whole input's length, magic included, which the check answer reports back.
    h.byte_count = bytes.size();
    return h;
}

#undef TRY_READ

}  // namespace

Error handoff_error(std::string_view text) {
    return Error::invalid_data("handoff: " + std::string(text));
}

Result<std::vector<uint8_t>> write_handoff(const Handoff& handoff, uint64_t max_length) {
    try {
        // Lengths are stored as u32, so no limit above UINT32_MAX is used.
        return encode_handoff(handoff, std::min<uint64_t>(max_length, UINT32_MAX));
    } catch (const std::bad_alloc&) {
        return handoff_error("out of memory");
    } catch (const std::length_error&) {
        return handoff_error("out of memory");
    }
}

Result<Handoff> parse_handoff(std::span<const uint8_t> bytes) {
    try {
        return parse_all(bytes);
    } catch (const std::bad_alloc&) {
        return handoff_error("out of memory");
    }
}

Result<Handoff> read_handoff(int fd) {
    // Owns `fd` from here, so every return below closes it.
    UniqueFd file(fd);
    // Reads from the start whatever the offset is, for example right after the file was written
    // through this descriptor.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return Error::last_os();
    std::vector<uint8_t> bytes;
    try {
        size_t used = 0;
        for (;;) {
            // Whenever less than 1 MiB is free past what was read, the buffer grows to 1 MiB
            // beyond it.
            if (bytes.size() - used < kReadPiece) bytes.resize(used + kReadPiece);
            const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::last_os();
            }
            if (n == 0) break;
            used += static_cast<size_t>(n);
        }
        bytes.resize(used);
    } catch (const std::bad_alloc&) {
        return handoff_error("out of memory");
    }
    // Closed before decoding, so the descriptor is not held while parsing runs.
    file.reset();
    return parse_handoff(bytes);
}

}  // namespace dera

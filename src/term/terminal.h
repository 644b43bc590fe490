// The session's terminal: one engine terminal handle together with the state box
// that its callbacks write while program output is fed in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "vt/ghostty_vt.h"

namespace dera {

class SnapshotBytes;
struct ActiveScreen;

struct Notification {
    std::string title;
    std::string body;
};

// What the terminal's callbacks record between two writes of program output. The
// pump takes the per-write results out after every write (`take_write_results`);
// the size, colour scheme and attachment fields stay.
struct TermEvents {
    static constexpr size_t kMaxNotifications = 8;
    static constexpr size_t kNotificationFieldMax = 4096;

    std::vector<uint8_t> replies;             // bytes to write to the program
    std::vector<Notification> notifications;  // at most kMaxNotifications
    uint8_t title_changed = 0;
    uint8_t pwd_changed = 0;
    uint8_t bell = 0;
    uint8_t progress_ended = 2;  // 2 no end seen, 0 ended normally, 1 ended with an error
    uint32_t cell_width = 0;     // pixels; 0 when not known
    uint32_t cell_height = 0;
    uint32_t color_scheme = GHOSTTY_COLOR_SCHEME_DARK;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint8_t client_attached = 0;
    uint8_t progress_busy = 0;
};

// What a terminal's pages hold (both screens, images included) and how many of them are
// compressed; both 0 when the engine cannot say.
struct TerminalMemory {
    uint64_t memory = 0;
    uint64_t compressed_pages = 0;
};

// One engine terminal and its TermEvents box, made and freed together. Move-only:
// a session that must stop using its terminal swaps in another one. The engine's
// handle stays inside: everything outside src/term reaches the engine through here.
class Terminal {
  public:
    Terminal() = default;
    Terminal(GhosttyTerminal engine, TermEvents* box) : events(box), handle_(engine) {}
    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&& other) noexcept;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // Feeds program output to the engine; the callbacks fill the box meanwhile.
    void write(std::span<const uint8_t> bytes) {
        ghostty_terminal_vt_write(handle_, bytes.data(), bytes.size());
    }
    void write(std::string_view bytes) {
        write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }

    // Resizes the engine (cell pixels included) and records the size in the box.
    void resize(uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h);

    // The engine's column count, or none when it cannot say.
    std::optional<uint16_t> cols() const;

    // What the pages hold; see TerminalMemory.
    TerminalMemory memory_usage() const;

    // One step of an incremental compression pass: true while the pass has more to do,
    // false once it is complete (or the engine refused the step).
    bool compress_step();

    // The engine's page-list counter, which changes whenever pages are added, removed or
    // rewritten; none when the engine cannot say.
    std::optional<uint64_t> page_list_counter() const;

    // Sets one engine option (see set_terminal_option).
    void set_option(GhosttyTerminalOption option, const void* value);

    // The box the callbacks write (the engine holds the same pointer as USERDATA).
    TermEvents* events = nullptr;

  private:
    friend std::string terminal_title(const Terminal& terminal);
    friend Result<SnapshotBytes> encode_snapshot(const Terminal& terminal);
    friend std::string screen_text(const Terminal& terminal,
                                   const std::optional<GhosttySelection>& selection);
    friend ActiveScreen active_screen(const Terminal& terminal);
    friend std::string active_screen_text(const Terminal& terminal);

    GhosttyTerminal handle_ = nullptr;
};

// A terminal of the given size with the daemon's options and callbacks, its
// scrollback budget and the 16 MiB continuation limit.
// Fails with "ghostty_terminal_new: {rc}".
Result<Terminal> new_terminal(uint16_t cols, uint16_t rows, uint64_t scrollback_bytes);

// Allocates the TermEvents box for `handle` (cols and rows as given) and sets every
// option the daemon relies on, in a fixed order. A refused option is reported on
// stderr and the next one is still set.
TermEvents* configure_terminal(GhosttyTerminal handle, uint16_t cols, uint16_t rows);

// Frees the engine terminal, then the box with everything it holds.
void free_terminal_events(TermEvents* events, GhosttyTerminal handle);

// The window title, with invalid UTF-8 replaced; empty when none was set.
std::string terminal_title(const Terminal& terminal);

// Sets one engine option, reporting a refusal as
// "dera: libghostty-vt refused terminal option {opt}: {rc}" on stderr.
void set_terminal_option(GhosttyTerminal handle, GhosttyTerminalOption option, const void* value);

// ---- snapshots, screen text and colours -----------------------------------------

// Snapshot bytes, kept in the buffer the engine wrote them into (a snapshot of a long
// history is most of a megabyte: copying it into fresh memory is not free) and given
// back to the engine when dropped.
class SnapshotBytes {
  public:
    SnapshotBytes() = default;
    // Takes over an engine buffer (null for none).
    SnapshotBytes(uint8_t* buf, size_t len) : buf_(buf), len_(buf != nullptr ? len : 0) {}
    SnapshotBytes(SnapshotBytes&& other) noexcept
        : buf_(std::exchange(other.buf_, nullptr)), len_(std::exchange(other.len_, 0)) {}
    SnapshotBytes& operator=(SnapshotBytes&& other) noexcept;
    SnapshotBytes(const SnapshotBytes&) = delete;
    SnapshotBytes& operator=(const SnapshotBytes&) = delete;
    ~SnapshotBytes();

    const uint8_t* data() const { return buf_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    const uint8_t* begin() const { return buf_; }
    const uint8_t* end() const { return buf_ + len_; }
    std::span<const uint8_t> bytes() const { return {buf_, len_}; }
    operator std::span<const uint8_t>() const { return bytes(); }
    // The engine's buffer, now the caller's: the engine allocates with malloc (no
    // allocator is given), so it is freed with std::free or grown with std::realloc.
    uint8_t* release() {
        len_ = 0;
        return std::exchange(buf_, nullptr);
    }

  private:
    uint8_t* buf_ = nullptr;
    size_t len_ = 0;
};

// The terminal's whole state as snapshot bytes.
// Fails with "ghostty_snapshot_encode_alloc: {rc}".
Result<SnapshotBytes> encode_snapshot(const Terminal& terminal);

// A terminal decoded from snapshot bytes; its box knows no size (cols, rows and cell
// pixels 0) until a caller sets one. Fails with "ghostty_snapshot_decoder_new_buf: {rc}"
// or "ghostty_snapshot_decoder_decode: {rc}".
Result<Terminal> decode_snapshot(std::span<const uint8_t> bytes);

// A decoded terminal given the session's scrollback budget, continuation limit and
// size again.
Result<Terminal> restore_terminal(std::span<const uint8_t> bytes, uint64_t scrollback_bytes,
                                  uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h);

// The terminal (history included) or the selection as plain text: not unwrapped,
// trailing blanks trimmed, invalid UTF-8 replaced. Any failure gives "".
std::string screen_text(const Terminal& terminal,
                        const std::optional<GhosttySelection>& selection = std::nullopt);

// The active screen as a client draws it: its rows as text, one '\n' between rows
// (blank rows kept, trailing blanks trimmed, invalid UTF-8 replaced), and the cursor.
struct ActiveScreen {
    std::string text;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint16_t cursor_x = 0;  // 0-based
    uint16_t cursor_y = 0;
    bool cursor_visible = true;
};

// The active screen of `terminal`; empty text and a 0x0 size when the engine cannot
// say.
ActiveScreen active_screen(const Terminal& terminal);
// The visible screen alone (the active area, from its top-left to its bottom-right
// cell, no history) as screen_text gives it. "" when the engine has no such cells.
std::string active_screen_text(const Terminal& terminal);

// The colours a client reported last, as the session keeps them (the upgrade hands
// them on).
struct KeptColors {
    static constexpr size_t kPayloadBytes = 57;  // 19 RGB triples
    bool dark = false;
    std::optional<std::array<uint8_t, kPayloadBytes>> colors;
};

// Applies a Colors payload (foreground, background, cursor, palette 0-15) and the
// colour scheme. False, changing nothing, when fewer than 57 bytes came.
bool apply_colors(Terminal& terminal, KeptColors& kept, bool dark, std::span<const uint8_t> rgb);

// The callbacks the daemon registers on every terminal (exposed for tests).
namespace callbacks {
void on_write_pty(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len);
void on_title_changed(GhosttyTerminal, void* userdata);
void on_pwd_changed(GhosttyTerminal, void* userdata);
bool on_device_attributes(GhosttyTerminal, void* userdata, GhosttyDeviceAttributes* out);
bool on_size_report(GhosttyTerminal, void* userdata, GhosttySizeReportSize* out);
bool on_color_scheme(GhosttyTerminal, void* userdata, GhosttyColorScheme* out);
void on_clipboard_write(GhosttyTerminal, void* userdata, const GhosttyClipboardWrite* request);
void on_progress_report(GhosttyTerminal, void* userdata, GhosttyTerminalProgressReport report);
void on_bell(GhosttyTerminal, void* userdata);
void on_desktop_notification(GhosttyTerminal, void* userdata, GhosttyStrings n);
}  // namespace callbacks

}  // namespace dera

/*
 * Wraps the libghostty-vt engine terminal for the daemon. new_terminal and decode_snapshot both
 * pass a fresh handle through configure_terminal, which allocates a TermEvents box, registers it
 * as USERDATA and installs the callbacks. Each later write of program output then records replies,
 * title and pwd changes, bells, progress and notifications into that box. Terminal owns handle and
 * box together and frees them through free_terminal_events. Snapshots travel as engine-allocated
 * buffers in SnapshotBytes, and restore_terminal reapplies the scrollback budget, continuation
 * limit and size that decoding leaves unset; screen_text, terminal_title and apply_colors read or
 * set engine state through the private handle.
 */
#include "term/terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/utf8.h"

namespace dera {
namespace {

// Buffered program output may end inside an escape sequence; the engine keeps up to
// this much of an unfinished one.
constexpr uint64_t kContinuationMaxBytes = 16 * 1024 * 1024;

// The userdata every callback receives is the TermEvents box configure_terminal registered as
// USERDATA; callers still check for null before touching it.
TermEvents* box_of(void* userdata) {
    return static_cast<TermEvents*>(userdata);
}

std::string lossy_prefix(GhosttyString s, size_t max) {
    if (s.ptr == nullptr || s.len == 0) return {};
    // The cut is in bytes and can fall inside a multi-byte character; the lossy conversion then
    // treats that tail like any other invalid bytes.
    const size_t n = std::min(s.len, max);
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(s.ptr), n));
}

// The engine takes option values by pointer, so the number is passed as the address of this local
// copy.
void set_number_option(GhosttyTerminal handle, GhosttyTerminalOption option, uint64_t value) {
    set_terminal_option(handle, option, &value);
}

// Callbacks are handed to the engine as the pointer itself.
template <typename Fn>
const void* fn_ptr(Fn fn) {
    // The engine receives each callback as an option value of type const void*, so the function
    // pointer itself is cast and handed over.
    return reinterpret_cast<const void*>(fn);
}

}  // namespace

namespace callbacks {

// ---- callbacks: each runs inside a write, under the session's mutex -------------

void on_write_pty(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len) {
    TermEvents* ev = box_of(userdata);
    if (ev == nullptr || data == nullptr || len == 0) return;
    // Appends rather than replaces: one write can trigger several replies, and all of them collect
    // here until the pump takes them out after the write.
    ev->replies.insert(ev->replies.end(), data, data + len);
}

void on_title_changed(GhosttyTerminal, void* userdata) {
    if (TermEvents* ev = box_of(userdata)) ev->title_changed = 1;
}

void on_pwd_changed(GhosttyTerminal, void* userdata) {
    if (TermEvents* ev = box_of(userdata)) ev->pwd_changed = 1;
}

bool on_device_attributes(GhosttyTerminal, void* userdata, GhosttyDeviceAttributes* out) {
    if (userdata == nullptr || out == nullptr) return false;
    *out = GhosttyDeviceAttributes{};
    // The same fixed answer is given on every request; nothing in the box affects it, only a null
    // box or output pointer refuses.
    out->primary.conformance_level = 62;
    out->primary.features[0] = 22;
    out->primary.features[1] = 52;
    out->primary.num_features = 2;
    out->secondary.device_type = 1;
    out->secondary.firmware_version = 10;
    out->secondary.rom_cartridge = 0;
    out->tertiary.unit_id = 0;
    return true;
}

bool on_size_report(GhosttyTerminal, void* userdata, GhosttySizeReportSize* out) {
    TermEvents* ev = box_of(userdata);
    if (ev == nullptr || out == nullptr) return false;
    // Cell pixels stay 0 until resize gives them (a decoded terminal starts at 0), and until then
    // size reports are refused rather than answered with zero pixels.
    if (ev->cell_width == 0 || ev->cell_height == 0) return false;
    out->rows = ev->rows;
    out->columns = ev->cols;
    out->cell_width = ev->cell_width;
    out->cell_height = ev->cell_height;
    return true;
}

bool on_color_scheme(GhosttyTerminal, void* userdata, GhosttyColorScheme* out) {
    TermEvents* ev = box_of(userdata);
    if (ev == nullptr || out == nullptr) return false;
    *out = static_cast<GhosttyColorScheme>(ev->color_scheme);
    return true;
}

// The contents are never read: the daemon only says whether someone could have
// received them.
void on_clipboard_write(GhosttyTerminal, void* userdata, const GhosttyClipboardWrite* request) {
    // Without a reply function there is no way to answer, so the request is dropped.
    if (request == nullptr || request->reply == nullptr) return;
    TermEvents* ev = box_of(userdata);
    GhosttyClipboardWriteReply reply{};
    reply.size = sizeof reply;
    // Success is reported only while a client is attached; the clipboard bytes themselves are
    // never read.
    reply.result = ev != nullptr && ev->client_attached ? GHOSTTY_CLIPBOARD_WRITE_SUCCESS
                                                        : GHOSTTY_CLIPBOARD_WRITE_DENIED;
    // Asks the engine not to remember the decision, so the next write is judged again by
    // client_attached at that time.
    reply.remember = false;
    request->reply(request->reply_userdata, &reply);
}

void on_progress_report(GhosttyTerminal, void* userdata, GhosttyTerminalProgressReport report) {
    TermEvents* ev = box_of(userdata);
    if (ev == nullptr) return;
    // Busy state from before this report decides below whether a REMOVE counts as a normal end.
    const bool was = ev->progress_busy != 0;
    // Any other state, ERROR included, clears busy; for example SET then REMOVE gives busy 1, then
    // busy 0 with progress_ended 0.
    ev->progress_busy = report.state == GHOSTTY_PROGRESS_STATE_SET ||
                        report.state == GHOSTTY_PROGRESS_STATE_INDETERMINATE;
    if (report.state == GHOSTTY_PROGRESS_STATE_ERROR) {
        // ERROR marks the end as failed whether or not progress was busy; a REMOVE that arrives
        // while nothing was busy leaves progress_ended as it was, 2 if no end was seen.
        ev->progress_ended = 1;
    } else if (report.state == GHOSTTY_PROGRESS_STATE_REMOVE && was) {
        ev->progress_ended = 0;
    }
}

void on_bell(GhosttyTerminal, void* userdata) {
    if (TermEvents* ev = box_of(userdata)) ev->bell = 1;
}

void on_desktop_notification(GhosttyTerminal, void* userdata, GhosttyStrings n) {
    TermEvents* ev = box_of(userdata);
    // Beyond kMaxNotifications per batch, further notifications are dropped silently until the
    // pump empties the list.
    if (ev == nullptr || ev->notifications.size() >= TermEvents::kMaxNotifications) return;
    ev->notifications.push_back({lossy_prefix(n.title, TermEvents::kNotificationFieldMax),
                                 lossy_prefix(n.body, TermEvents::kNotificationFieldMax)});
}

}  // namespace callbacks

using namespace callbacks;

// The moved-from terminal is left with null handle and box, so its destructor frees nothing.
Terminal::Terminal(Terminal&& other) noexcept
    : events(std::exchange(other.events, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
    if (this != &other) {
        // Frees this terminal's own engine handle and box before taking over the other's; the self
        // check keeps a self-move from freeing what it is about to keep.
        free_terminal_events(events, handle_);
        events = std::exchange(other.events, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Terminal::~Terminal() {
    // free_terminal_events frees the engine first, then the box, so the engine never holds a
    // USERDATA pointer to freed memory.
    free_terminal_events(events, handle_);
}

void Terminal::resize(uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h) {
    // The box's size is updated even without a handle, because on_size_report answers from these
    // fields rather than from the engine.
    if (handle_ != nullptr) (void)ghostty_terminal_resize(handle_, cols, rows, cell_w, cell_h);
    if (events != nullptr) {
        events->cols = cols;
        events->rows = rows;
        events->cell_width = cell_w;
        events->cell_height = cell_h;
    }
}

std::optional<uint16_t> Terminal::cols() const {
    uint16_t cols = 0;
    if (ghostty_terminal_get(handle_, GHOSTTY_TERMINAL_DATA_COLS, &cols) != GHOSTTY_SUCCESS) {
        return std::nullopt;
    }
    return cols;
}

TerminalMemory Terminal::memory_usage() const {
    if (handle_ == nullptr) return {};
    GhosttyTerminalMemoryUsage usage{};
    usage.size = sizeof usage;
    if (ghostty_terminal_get(handle_, GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &usage) !=
        GHOSTTY_SUCCESS) {
        return {};
    }
    // Byte counts of both screens, images included, are summed; for example 3 MiB primary, 1 MiB
    // images, 0 alternate gives 4 MiB, with the two screens' compressed page counts added
    // likewise.
    return TerminalMemory{
        usage.primary_resident_bytes + usage.primary_image_bytes + usage.alternate_resident_bytes +
            usage.alternate_image_bytes,
        usage.primary_compressed_pages + usage.alternate_compressed_pages,
    };
}

bool Terminal::compress_step() {
    // Starts as COMPLETE so that a call the engine refuses, leaving result untouched, reads as
    // finished and ends the caller's loop.
    GhosttyTerminalCompressionResult result = GHOSTTY_TERMINAL_COMPRESSION_COMPLETE;
    const GhosttyResult rc =
        ghostty_terminal_compress_step(handle_, GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL, &result);
    return rc == GHOSTTY_SUCCESS && result == GHOSTTY_TERMINAL_COMPRESSION_PENDING;
}

std::optional<uint64_t> Terminal::page_list_counter() const {
    uint64_t counter = 0;
    if (ghostty_terminal_get(handle_, GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER, &counter) !=
        GHOSTTY_SUCCESS) {
        return std::nullopt;
    }
    return counter;
}

void Terminal::set_option(GhosttyTerminalOption option, const void* value) {
    set_terminal_option(handle_, option, value);
}

void set_terminal_option(GhosttyTerminal handle, GhosttyTerminalOption option, const void* value) {
    const GhosttyResult rc = ghostty_terminal_set(handle, option, value);
    // A refusal is only logged; the caller carries on, so configure_terminal still sets every
    // later option.
    if (rc != GHOSTTY_SUCCESS) {
        std::fprintf(stderr, "dera: libghostty-vt refused terminal option %d: %d\n",
                     static_cast<int>(option), static_cast<int>(rc));
    }
}

TermEvents* configure_terminal(GhosttyTerminal handle, uint16_t cols, uint16_t rows) {
    // The box is heap-allocated and owned by the caller from here, normally a Terminal that frees
    // it with free_terminal_events.
    auto* events = new TermEvents();
    events->cols = cols;
    events->rows = rows;

    // The image storage limit is set to 0 before anything else, as a number option through a local
    // copy.
    set_number_option(handle, GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT, 0);
    const GhosttyTerminalModeConfig grapheme_clustering{2027, true};
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_MODE_DEFAULT, &grapheme_clustering);
    // USERDATA is set before any callback, so each callback the engine invokes sees this box.
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_USERDATA, events);
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_WRITE_PTY, fn_ptr(&on_write_pty));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_TITLE_CHANGED, fn_ptr(&on_title_changed));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_PWD_CHANGED, fn_ptr(&on_pwd_changed));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES,
                        fn_ptr(&on_device_attributes));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_SIZE, fn_ptr(&on_size_report));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_COLOR_SCHEME, fn_ptr(&on_color_scheme));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_CLIPBOARD_WRITE, fn_ptr(&on_clipboard_write));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_PROGRESS_REPORT, fn_ptr(&on_progress_report));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_BELL, fn_ptr(&on_bell));
    set_terminal_option(handle, GHOSTTY_TERMINAL_OPT_DESKTOP_NOTIFICATION,
                        fn_ptr(&on_desktop_notification));
    // Cell pixels stay 0, so size reports are refused until resize records them.
    return events;
}

void free_terminal_events(TermEvents* events, GhosttyTerminal handle) {
    // Accepts a null handle or box, so a half-built or moved-from terminal can be freed the same
    // way.
    if (handle != nullptr) ghostty_terminal_free(handle);
    delete events;
}

Result<Terminal> new_terminal(uint16_t cols, uint16_t rows, uint64_t scrollback_bytes) {
    GhosttyTerminal handle = nullptr;
    const GhosttyResult rc = ghostty_terminal_new(nullptr, &handle, cols, rows);
    if (rc != GHOSTTY_SUCCESS || handle == nullptr) {
        // The engine may hand back a handle even when it reports failure, so it is freed before
        // the error returns.
        if (handle != nullptr) ghostty_terminal_free(handle);
        return Error::other("ghostty_terminal_new: " + std::to_string(static_cast<int>(rc)));
    }
    // Wrapped at once so the handle and box are freed together if anything later goes wrong; the
    // two limits below are set after configure_terminal.
    Terminal terminal(handle, configure_terminal(handle, cols, rows));
    set_number_option(handle, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, scrollback_bytes);
    set_number_option(handle, GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES, kContinuationMaxBytes);
    return terminal;
}

std::string terminal_title(const Terminal& terminal) {
    GhosttyString title{};
    if (ghostty_terminal_get(terminal.handle_, GHOSTTY_TERMINAL_DATA_TITLE, &title) !=
            GHOSTTY_SUCCESS ||
        title.ptr == nullptr || title.len == 0) {
        return {};
    }
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(title.ptr), title.len));
}

SnapshotBytes& SnapshotBytes::operator=(SnapshotBytes&& other) noexcept {
    if (this != &other) {
        // The buffer is returned to the engine with its length, and the moved-from object keeps
        // null and 0 so it frees nothing.
        if (buf_ != nullptr) ghostty_free(nullptr, buf_, len_);
        buf_ = std::exchange(other.buf_, nullptr);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

SnapshotBytes::~SnapshotBytes() {
    if (buf_ != nullptr) ghostty_free(nullptr, buf_, len_);
}

Result<SnapshotBytes> encode_snapshot(const Terminal& terminal) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    const GhosttyResult rc = ghostty_snapshot_encode_alloc(terminal.handle_, nullptr, &buf, &len);
    if (rc != GHOSTTY_SUCCESS || buf == nullptr) {
        // On failure any buffer the engine still produced is freed here, since no SnapshotBytes
        // will own it.
        if (buf != nullptr) ghostty_free(nullptr, buf, len);
        return Error::other("ghostty_snapshot_encode_alloc: " +
                            std::to_string(static_cast<int>(rc)));
    }
    return SnapshotBytes(buf, len);
}

Result<Terminal> decode_snapshot(std::span<const uint8_t> bytes) {
    GhosttySnapshotDecoder decoder = nullptr;
    GhosttyResult rc =
        ghostty_snapshot_decoder_new_buf(nullptr, &decoder, bytes.data(), bytes.size());
    if (rc != GHOSTTY_SUCCESS || decoder == nullptr) {
        if (decoder != nullptr) ghostty_snapshot_decoder_free(decoder);
        return Error::other("ghostty_snapshot_decoder_new_buf: " +
                            std::to_string(static_cast<int>(rc)));
    }
    GhosttyTerminal handle = nullptr;
    rc = ghostty_snapshot_decoder_decode(decoder, &handle);
    // The decoder is freed right after the decode, whatever the result; the decoded handle does
    // not depend on it.
    ghostty_snapshot_decoder_free(decoder);
    if (rc != GHOSTTY_SUCCESS || handle == nullptr) {
        if (handle != nullptr) ghostty_terminal_free(handle);
        return Error::other("ghostty_snapshot_decoder_decode: " +
                            std::to_string(static_cast<int>(rc)));
    }
    // Size 0x0 in the box; scrollback and continuation limits are not set here, which
    // restore_terminal does.
    return Terminal(handle, configure_terminal(handle, 0, 0));
}

Result<Terminal> restore_terminal(std::span<const uint8_t> bytes, uint64_t scrollback_bytes,
                                  uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h) {
    auto decoded = decode_snapshot(bytes);
    if (!decoded) return decoded;
    Terminal& t = decoded.value();
    // Option values are passed by address; both limits match what new_terminal sets for a fresh
    // terminal.
    t.set_option(GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &scrollback_bytes);
    t.set_option(GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES, &kContinuationMaxBytes);
    // Resize comes last so the engine and the box both carry the session's size, cell pixels
    // included.
    t.resize(cols, rows, cell_w, cell_h);
    // Returns the same Result holding the adjusted terminal, moved out rather than copied.
    return decoded;
}

std::string screen_text(const Terminal& terminal,
                        const std::optional<GhosttySelection>& selection) {
    GhosttyFormatter formatter = nullptr;
    if (ghostty_formatter_terminal_new(nullptr, &formatter, terminal.handle_) != GHOSTTY_SUCCESS ||
        formatter == nullptr) {
        return {};
    }
    const GhosttyFormatterFormat plain = GHOSTTY_FORMATTER_FORMAT_PLAIN;
    const bool unwrap = false;
    const bool trim = true;
    // The && chain stops at the first refused option, and the selection and formatting below are
    // skipped once ok is false.
    bool ok =
        ghostty_formatter_set(formatter, GHOSTTY_FORMATTER_OPT_EMIT, &plain) == GHOSTTY_SUCCESS &&
        ghostty_formatter_set(formatter, GHOSTTY_FORMATTER_OPT_UNWRAP, &unwrap) ==
            GHOSTTY_SUCCESS &&
        ghostty_formatter_set(formatter, GHOSTTY_FORMATTER_OPT_TRIM, &trim) == GHOSTTY_SUCCESS;
    if (ok && selection) {
        ok = ghostty_formatter_set(formatter, GHOSTTY_FORMATTER_OPT_SELECTION, &*selection) ==
             GHOSTTY_SUCCESS;
    }
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (ok) {
        ok = ghostty_formatter_format_alloc(formatter, nullptr, &buf, &len) == GHOSTTY_SUCCESS;
    }
    // The formatter is freed on every path before the output buffer is examined.
    ghostty_formatter_free(formatter);
    if (!ok || buf == nullptr) {
        if (buf != nullptr) ghostty_free(nullptr, buf, len);
        return {};
    }
    // The text is copied into a std::string, after which the engine buffer is returned with
    // ghostty_free.
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(buf), len));
    ghostty_free(nullptr, buf, len);
    return text;
}

bool apply_colors(Terminal& terminal, KeptColors& kept, bool dark, std::span<const uint8_t> rgb) {
    // Nothing is touched on a short payload; extra bytes past 57 are ignored.
    if (rgb.size() < KeptColors::kPayloadBytes) return false;
    const auto triple = [&](size_t offset) {
        return GhosttyColorRgb{rgb[offset], rgb[offset + 1], rgb[offset + 2]};
    };

    // on_color_scheme reports this value from the box when the program asks for the colour scheme.
    terminal.events->color_scheme = dark ? GHOSTTY_COLOR_SCHEME_DARK : GHOSTTY_COLOR_SCHEME_LIGHT;

    const GhosttyColorRgb fg = triple(0), bg = triple(3), cursor = triple(6);
    terminal.set_option(GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND, &fg);
    terminal.set_option(GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND, &bg);
    terminal.set_option(GHOSTTY_TERMINAL_OPT_COLOR_CURSOR, &cursor);

    GhosttyColorRgb palette[256];
    // Starts from the default palette, so only entries 0 to 15 change and 16 to 255 keep their
    // defaults.
    ghostty_color_palette_default(palette);
    // Entry i starts at byte 9 + 3i after foreground (0-2), background (3-5) and cursor (6-8);
    // entry 15 lands at bytes 54-56, the last of the 57.
    for (size_t i = 0; i < 16; ++i) palette[i] = triple(9 + 3 * i);
    terminal.set_option(GHOSTTY_TERMINAL_OPT_COLOR_PALETTE, palette);

    kept.dark = dark;
    kept.colors.emplace();
    // Keeps the first 57 bytes as given, so the colours can be applied again later from the kept
    // copy.
    std::copy_n(rgb.begin(), KeptColors::kPayloadBytes, kept.colors->begin());
    return true;
}

}  // namespace dera

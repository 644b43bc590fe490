// The C interface (ghostty_vt.h) over the engine. Every entry point catches
// everything: no exception crosses into C.
#include <cstdlib>
#include <cstring>
#include <new>

#include "vt/compress.h"
#include "vt/emulator.h"
#include "vt/formatter.h"
#include "vt/ghostty_vt.h"
#include "vt/snapshot.h"

using dera::vt::Emulator;

// What a GhosttyTerminal handle points at: one Emulator, created by make_terminal and deleted by
// ghostty_terminal_free. make_terminal stores this wrapper's own address in the emulator's
// cb.self, the same address the caller holds as the handle.
struct GhosttyTerminalImpl {
    GhosttyTerminalImpl(uint16_t cols, uint16_t rows) : term(cols, rows) {}
    Emulator term;
};

// Built by ghostty_snapshot_decoder_new_buf from bytes that already passed SnapshotCodec::check,
// together with the size that check reported. Each decode call creates a terminal of that size and
// decodes these bytes into it; the bytes stay here, so decode can be called again.
struct GhosttySnapshotDecoderImpl {
    std::vector<uint8_t> bytes;  // a checked snapshot
    uint16_t cols = 0;
    uint16_t rows = 0;
};

// Options for one formatter, written by ghostty_formatter_set and read on each format call. The
// terminal is not owned: freeing the formatter leaves it alone, and every format call dereferences
// it, so the terminal must still exist then.
struct GhosttyFormatterImpl {
    GhosttyTerminalImpl* terminal = nullptr;
    GhosttyFormatterFormat emit = GHOSTTY_FORMATTER_FORMAT_PLAIN;
    bool unwrap = false;
    // Trimming is on until a caller turns it off; unwrapping and selection start off.
    bool trim = true;
    // Only when this is set is `selection` read; a null selection option clears it.
    bool has_selection = false;
    GhosttySelection selection{};
};

namespace {

// Defaults given to every new terminal: history capped at 10,000,000 bytes, and parser strings
// capped at 1 << 20 = 1,048,576 bytes.
constexpr uint64_t kDefaultScrollbackBytes = 10'000'000;
constexpr uint64_t kDefaultContinuationBytes = 1 << 20;

// Turns the void* an option carries into a function pointer by copying its bits. C++ has no
// static_cast between object and function pointers. The static_assert stops the build on a
// platform where the two pointer sizes differ.
template <typename Fn>
Fn as_fn(const void* value) {
    Fn fn;
    static_assert(sizeof(fn) == sizeof(value));
    std::memcpy(&fn, &value, sizeof fn);
    return fn;
}

// The grid node a reference points into: the active grid or a history page.
GhosttyNodeImpl* node_of(const void* p) {
    // The pointer serves as an identity tag. resolve_ref compares it with the grid's address, or
    // casts it back to a HistoryPage for index_of; it is never read as a GhosttyNodeImpl here.
    return reinterpret_cast<GhosttyNodeImpl*>(const_cast<void*>(p));
}

// Resolves a grid reference to a row counted from the oldest history row.
bool resolve_ref(const Emulator& t, const GhosttyGridRef& ref, dera::vt::ScreenPoint* out) {
    // A ref whose size field is smaller than the struct is refused, and so is a column beyond the
    // current width. The width can shrink through a resize after the ref was made.
    if (ref.size < sizeof(GhosttyGridRef) || ref.x >= t.cols()) return false;
    const dera::vt::Screen& s = t.screen();
    // Grid rows follow all history rows. With 120 history rows, grid row 3 becomes absolute row
    // 123.
    if (ref.node == node_of(&s.grid)) {
        if (ref.y >= t.rows()) return false;
        *out = dera::vt::ScreenPoint{s.history.rows() + ref.y, ref.x};
        return true;
    }
    // Any other node is taken as a history page. index_of decides whether that page and row give
    // an absolute row; when it reports false, the ref is refused.
    size_t index = 0;
    if (!s.history.index_of(reinterpret_cast<const dera::vt::HistoryPage*>(ref.node), ref.y,
                            &index))
        return false;
    *out = dera::vt::ScreenPoint{index, ref.x};
    return true;
}

// A new terminal with the engine's default scrollback budget and continuation limit.
GhosttyTerminalImpl* make_terminal(uint16_t cols, uint16_t rows) {
    // new can throw here; every caller catches it. cb.self gets the wrapper, so it equals the
    // handle handed to C.
    auto* t = new GhosttyTerminalImpl(cols, rows);
    t->term.cb.self = t;
    t->term.set_scrollback_max(kDefaultScrollbackBytes);
    t->term.parser().set_max_string(kDefaultContinuationBytes);
    return t;
}

// The active grid counts as one page; history pages may be compressed.
void fill_usage(const dera::vt::Screen& s, uint64_t* pages, uint64_t* virt, uint64_t* resident,
                uint64_t* compressed_pages, uint64_t* compressed_bytes) {
    // The active part is the grid, the style table and the Screen object itself. The virtual size
    // counts history as if every page were expanded, while the resident size counts the memory
    // history really holds.
    size_t active = s.grid.memory() + s.styles.memory() + sizeof(s);
    *pages = s.history.pages() + 1;
    *virt = active + s.history.expanded_bytes();
    *resident = active + s.history.memory();
    *compressed_pages = s.history.compressed_pages();
    *compressed_bytes = s.history.compressed_bytes();
}

}  // namespace

extern "C" {

// The allocator argument is ignored. *out is nulled before the size check, so a caller never keeps
// a stale handle after a failure. Either exception maps to OUT_OF_MEMORY.
GhosttyResult ghostty_terminal_new(const GhosttyAllocator*, GhosttyTerminal* out, uint16_t cols,
                                   uint16_t rows) {
    if (!out) return GHOSTTY_INVALID_VALUE;
    *out = nullptr;
    if (cols == 0 || rows == 0) return GHOSTTY_INVALID_VALUE;
    try {
        *out = make_terminal(cols, rows);
        return GHOSTTY_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GHOSTTY_OUT_OF_MEMORY;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

// Deleting null does nothing. Formatters made for this terminal still point at it afterwards and
// must not be used.
void ghostty_terminal_free(GhosttyTerminal terminal) {
    delete terminal;
}

void ghostty_terminal_vt_write(GhosttyTerminal terminal, const uint8_t* data, size_t len) {
    // A null data pointer is ignored, even when len is zero.
    if (!terminal || !data) return;
    try {
        terminal->term.write(data, len);
    } catch (...) {
        // out of memory in the middle of a write: the screen keeps what was done
    }
}

// The pixel sizes are passed on unchecked; only zero columns or rows are refused.
GhosttyResult ghostty_terminal_resize(GhosttyTerminal terminal, uint16_t cols, uint16_t rows,
                                      uint32_t cell_width_px, uint32_t cell_height_px) {
    if (!terminal || cols == 0 || rows == 0) return GHOSTTY_INVALID_VALUE;
    try {
        terminal->term.resize(cols, rows, cell_width_px, cell_height_px);
        return GHOSTTY_SUCCESS;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

// `value` means something different for each option. For a callback option it is the function
// pointer itself, stored even when null. For a colour option it points at one GhosttyColorRgb, or
// at the whole palette for COLOR_PALETTE; for a limit it points at a uint64_t. Unknown options
// return INVALID_VALUE.
GhosttyResult ghostty_terminal_set(GhosttyTerminal terminal, GhosttyTerminalOption option,
                                   const void* value) {
    if (!terminal) return GHOSTTY_INVALID_VALUE;
    Emulator& t = terminal->term;
    auto& cb = t.cb;
    try {
        switch (option) {
            case GHOSTTY_TERMINAL_OPT_USERDATA:
                // The C interface passes const void*, while the emulator stores a mutable pointer
                // and hands it back to callbacks.
                cb.userdata = const_cast<void*>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_WRITE_PTY:
                cb.write_pty = as_fn<GhosttyTerminalWritePtyFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_BELL:
                cb.bell = as_fn<GhosttyTerminalBellFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_TITLE_CHANGED:
                cb.title_changed = as_fn<GhosttyTerminalTitleChangedFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_SIZE:
                cb.size = as_fn<GhosttyTerminalSizeFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_COLOR_SCHEME:
                cb.color_scheme = as_fn<GhosttyTerminalColorSchemeFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES:
                cb.device_attributes = as_fn<GhosttyTerminalDeviceAttributesFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_PWD_CHANGED:
                cb.pwd_changed = as_fn<GhosttyTerminalPwdChangedFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_CLIPBOARD_WRITE:
                cb.clipboard_write = as_fn<GhosttyTerminalClipboardWriteFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_DESKTOP_NOTIFICATION:
                cb.desktop_notification = as_fn<GhosttyTerminalDesktopNotificationFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_PROGRESS_REPORT:
                cb.progress_report = as_fn<GhosttyTerminalProgressReportFn>(value);
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND:
                // Index 0 selects foreground, 1 background and 2 cursor. The pointer goes to
                // set_color as given.
                t.set_color(0, static_cast<const GhosttyColorRgb*>(value));
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND:
                t.set_color(1, static_cast<const GhosttyColorRgb*>(value));
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_COLOR_CURSOR:
                t.set_color(2, static_cast<const GhosttyColorRgb*>(value));
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_COLOR_PALETTE:
                t.set_palette(static_cast<const GhosttyColorRgb*>(value));
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT:
                // Images are never stored; any limit is accepted.
                if (!value) return GHOSTTY_INVALID_VALUE;
                return GHOSTTY_SUCCESS;
            case GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES:
                if (!value) return GHOSTTY_INVALID_VALUE;
                t.set_scrollback_max(*static_cast<const uint64_t*>(value));
                return GHOSTTY_SUCCESS;
            // Values above 2^32 (4,294,967,296) are clamped before reaching the parser. For
            // example, 10,000,000,000 becomes 4,294,967,296, while 65,536 passes through
            // unchanged.
            case GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES: {
                if (!value) return GHOSTTY_INVALID_VALUE;
                uint64_t v = *static_cast<const uint64_t*>(value);
                t.parser().set_max_string(
                    size_t(v > (uint64_t(1) << 32) ? (uint64_t(1) << 32) : v));
                return GHOSTTY_SUCCESS;
            }
            case GHOSTTY_TERMINAL_OPT_MODE_DEFAULT: {
                if (!value) return GHOSTTY_INVALID_VALUE;
                const auto* m = static_cast<const GhosttyTerminalModeConfig*>(value);
                // Mode number 0 is refused. Any other mode number and its value are handed to
                // set_mode_default.
                if (m->mode == 0) return GHOSTTY_INVALID_VALUE;
                t.set_mode_default(m->mode, m->value);
                return GHOSTTY_SUCCESS;
            }
            default:
                break;
        }
        return GHOSTTY_INVALID_VALUE;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

// `out` must point at the type each case writes: uint16_t for sizes and cursor position, bool for
// flags, GhosttyString for title and pwd, size_t for scrollback rows, uint64_t for the change
// counter, and a GhosttyTerminalMemoryUsage with its size set.
GhosttyResult ghostty_terminal_get(GhosttyTerminal terminal, GhosttyTerminalData data, void* out) {
    if (!terminal || !out) return GHOSTTY_INVALID_VALUE;
    const Emulator& t = terminal->term;
    const auto& cur = t.screen().cursor;
    switch (data) {
        case GHOSTTY_TERMINAL_DATA_COLS:
            *static_cast<uint16_t*>(out) = t.cols();
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_ROWS:
            *static_cast<uint16_t*>(out) = t.rows();
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_CURSOR_X:
            *static_cast<uint16_t*>(out) = uint16_t(cur.x);
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_CURSOR_Y:
            *static_cast<uint16_t*>(out) = uint16_t(cur.y);
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP:
            *static_cast<bool*>(out) = cur.pending_wrap;
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN:
            *static_cast<GhosttyTerminalScreen*>(out) = t.on_alternate()
                                                            ? GHOSTTY_TERMINAL_SCREEN_ALTERNATE
                                                            : GHOSTTY_TERMINAL_SCREEN_PRIMARY;
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_CURSOR_VISIBLE:
            *static_cast<bool*>(out) = t.cursor_visible();
            return GHOSTTY_SUCCESS;
        // No copy is made: the result's pointer and length refer to what title() returns.
        case GHOSTTY_TERMINAL_DATA_TITLE:
            *static_cast<GhosttyString*>(out) =
                GhosttyString{reinterpret_cast<const uint8_t*>(t.title().data()), t.title().size()};
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_PWD:
            *static_cast<GhosttyString*>(out) =
                GhosttyString{reinterpret_cast<const uint8_t*>(t.pwd().data()), t.pwd().size()};
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS:
            *static_cast<size_t*>(out) = t.screen().history.rows();
            return GHOSTTY_SUCCESS;
        case GHOSTTY_TERMINAL_DATA_MEMORY_USAGE: {
            auto* m = static_cast<GhosttyTerminalMemoryUsage*>(out);
            // The caller fills in `size`; a struct smaller than this one is refused. Every field
            // after `size` is zeroed first, so a field not set below reads as zero. Both screens
            // are reported, whichever one is active.
            if (m->size < sizeof(GhosttyTerminalMemoryUsage)) return GHOSTTY_INVALID_VALUE;
            Emulator& mt = terminal->term;
            std::memset(reinterpret_cast<char*>(m) + sizeof(m->size), 0,
                        sizeof(GhosttyTerminalMemoryUsage) - sizeof(m->size));
            m->compression_supported = true;
            fill_usage(mt.primary(), &m->primary_pages, &m->primary_virtual_bytes,
                       &m->primary_resident_bytes, &m->primary_compressed_pages,
                       &m->primary_compressed_bytes);
            fill_usage(mt.alternate(), &m->alternate_pages, &m->alternate_virtual_bytes,
                       &m->alternate_resident_bytes, &m->alternate_compressed_pages,
                       &m->alternate_compressed_bytes);
            return GHOSTTY_SUCCESS;
        }
        case GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER:
            *static_cast<uint64_t*>(out) = t.change_counter();
            return GHOSTTY_SUCCESS;
        default:
            break;
    }
    return GHOSTTY_INVALID_VALUE;
}

void ghostty_color_palette_default(GhosttyColorRgb out[256]) {
    // `out` must hold 256 entries; a null pointer is ignored.
    if (out) Emulator::default_palette(out);
}

// Turns a point into an absolute row counted from the oldest history row, then names either the
// active grid or the history page holding that row. With 500 history rows and 24 screen rows,
// ACTIVE y=3 becomes row 503 and grid row 3, while SCREEN y=100 goes to page_of(100). ACTIVE and
// VIEWPORT are handled alike.
GhosttyResult ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point,
                                        GhosttyGridRef* out) {
    if (!terminal || !out) return GHOSTTY_INVALID_VALUE;
    const Emulator& t = terminal->term;
    const dera::vt::Screen& s = t.screen();
    uint32_t x = point.value.coordinate.x;
    uint64_t y = point.value.coordinate.y;
    // The column is checked against the width before the tag is looked at, so a bad column is
    // refused for every tag.
    if (x >= t.cols()) return GHOSTTY_INVALID_VALUE;
    size_t hist = s.history.rows();
    switch (point.tag) {
        case GHOSTTY_POINT_TAG_ACTIVE:
        case GHOSTTY_POINT_TAG_VIEWPORT:
            if (y >= t.rows()) return GHOSTTY_INVALID_VALUE;
            y += hist;
            break;
        case GHOSTTY_POINT_TAG_SCREEN:
            if (y >= hist + t.rows()) return GHOSTTY_INVALID_VALUE;
            break;
        case GHOSTTY_POINT_TAG_HISTORY:
            if (y >= hist) return GHOSTTY_INVALID_VALUE;
            break;
        default:
            return GHOSTTY_INVALID_VALUE;
    }
    // Setting size lets resolve_ref accept this ref later. The row is stored as a uint16_t offset
    // within its node.
    out->size = sizeof(GhosttyGridRef);
    out->x = uint16_t(x);
    if (y >= hist) {
        out->node = node_of(&s.grid);
        out->y = uint16_t(y - hist);
    } else {
        size_t in_page = 0;
        // page_of gives the page holding absolute row y and the row's index inside it. A null page
        // makes the point invalid.
        const dera::vt::HistoryPage* p = s.history.page_of(size_t(y), &in_page);
        if (!p) return GHOSTTY_INVALID_VALUE;
        out->node = node_of(p);
        out->y = uint16_t(in_page);
    }
    return GHOSTTY_SUCCESS;
}

// The allocator is ignored. Because new(std::nothrow) reports failure by returning null, no try
// block is needed. The new formatter starts with plain output, trimming on, no unwrapping and no
// selection.
GhosttyResult ghostty_formatter_terminal_new(const GhosttyAllocator*, GhosttyFormatter* out,
                                             GhosttyTerminal terminal) {
    if (!out) return GHOSTTY_INVALID_VALUE;
    *out = nullptr;
    if (!terminal) return GHOSTTY_INVALID_VALUE;
    auto* f = new (std::nothrow) GhosttyFormatterImpl;
    if (!f) return GHOSTTY_OUT_OF_MEMORY;
    f->terminal = terminal;
    *out = f;
    return GHOSTTY_SUCCESS;
}

GhosttyResult ghostty_formatter_set(GhosttyFormatter formatter, GhosttyFormatterOption option,
                                    const void* value) {
    if (!formatter) return GHOSTTY_INVALID_VALUE;
    switch (option) {
        case GHOSTTY_FORMATTER_OPT_EMIT: {
            if (!value) return GHOSTTY_INVALID_VALUE;
            auto v = *static_cast<const GhosttyFormatterFormat*>(value);
            // Plain text is the only format accepted.
            if (v != GHOSTTY_FORMATTER_FORMAT_PLAIN) return GHOSTTY_INVALID_VALUE;
            formatter->emit = v;
            return GHOSTTY_SUCCESS;
        }
        case GHOSTTY_FORMATTER_OPT_UNWRAP:
            if (!value) return GHOSTTY_INVALID_VALUE;
            formatter->unwrap = *static_cast<const bool*>(value);
            return GHOSTTY_SUCCESS;
        case GHOSTTY_FORMATTER_OPT_TRIM:
            if (!value) return GHOSTTY_INVALID_VALUE;
            formatter->trim = *static_cast<const bool*>(value);
            return GHOSTTY_SUCCESS;
        case GHOSTTY_FORMATTER_OPT_SELECTION: {
            // A null value clears the selection instead of failing.
            if (!value) {
                formatter->has_selection = false;
                return GHOSTTY_SUCCESS;
            }
            const auto* sel = static_cast<const GhosttySelection*>(value);
            // The selection is copied as a whole. Its refs are not checked here but at each format
            // call, against the screen as it is then.
            if (sel->size < sizeof(GhosttySelection)) return GHOSTTY_INVALID_VALUE;
            formatter->selection = *sel;
            formatter->has_selection = true;
            return GHOSTTY_SUCCESS;
        }
        default:
            break;
    }
    return GHOSTTY_INVALID_VALUE;
}

// Builds FormatOptions from the formatter, resolving the selection refs against the current
// screen. A ref that no longer resolves, for example because its column is now past the width,
// makes the call return INVALID_VALUE. The text is copied into malloc'd memory, which the caller
// frees with ghostty_free.
GhosttyResult ghostty_formatter_format_alloc(GhosttyFormatter formatter, const GhosttyAllocator*,
                                             uint8_t** out, size_t* len) {
    if (!formatter || !out || !len) return GHOSTTY_INVALID_VALUE;
    *out = nullptr;
    *len = 0;
    try {
        const Emulator& t = formatter->terminal->term;
        dera::vt::FormatOptions opts;
        opts.unwrap = formatter->unwrap;
        opts.trim = formatter->trim;
        if (formatter->has_selection) {
            dera::vt::ScreenPoint a, b;
            if (!resolve_ref(t, formatter->selection.start, &a) ||
                !resolve_ref(t, formatter->selection.end, &b))
                return GHOSTTY_INVALID_VALUE;
            opts.start = a;
            opts.end = b;
            opts.rectangle = formatter->selection.rectangle;
        }
        std::string text = dera::vt::format_plain(t, opts);
        // Empty text gives success with *out null and *len 0, and nothing is allocated.
        if (text.empty()) return GHOSTTY_SUCCESS;
        // A std::string cannot hand over its memory, so the text is copied into a buffer that
        // std::free can release.
        auto* buf = static_cast<uint8_t*>(std::malloc(text.size()));
        if (!buf) return GHOSTTY_OUT_OF_MEMORY;
        std::memcpy(buf, text.data(), text.size());
        *out = buf;
        *len = text.size();
        return GHOSTTY_SUCCESS;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

void ghostty_formatter_free(GhosttyFormatter formatter) {
    delete formatter;
}

// The allocator and length are ignored. std::free matches the malloc-based buffers from
// format_alloc and snapshot_encode_alloc.
void ghostty_free(const GhosttyAllocator*, uint8_t* ptr, size_t) {
    std::free(ptr);
}

GhosttyResult ghostty_snapshot_encode_alloc(GhosttyTerminal terminal, const GhosttyAllocator*,
                                            uint8_t** out, size_t* len) {
    // The outputs are cleared before the arguments are checked, so any failure leaves a null
    // pointer and zero length wherever the caller passed somewhere to write them.
    if (out) *out = nullptr;
    if (len) *len = 0;
    if (!terminal || !out || !len) return GHOSTTY_INVALID_VALUE;
    try {
        // Encoded straight into the buffer handed over (freed by ghostty_free).
        dera::vt::MallocBytes bytes = dera::vt::SnapshotCodec::encode(terminal->term);
        *len = bytes.size();
        *out = bytes.release();
        return GHOSTTY_SUCCESS;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

GhosttyResult ghostty_snapshot_decoder_new_buf(const GhosttyAllocator*, GhosttySnapshotDecoder* out,
                                               const uint8_t* data, size_t len) {
    if (!out) return GHOSTTY_INVALID_VALUE;
    *out = nullptr;
    // A null pointer is allowed only with length zero; SnapshotCodec::check then decides about the
    // empty input.
    if (!data && len > 0) return GHOSTTY_INVALID_VALUE;
    std::span<const uint8_t> bytes(data, len);
    uint16_t cols = 0, rows = 0;
    if (!dera::vt::SnapshotCodec::check(bytes, &cols, &rows)) return GHOSTTY_INVALID_VALUE;
    try {
        auto* d = new GhosttySnapshotDecoderImpl;
        // The bytes are copied, so the caller may free its buffer once this returns.
        d->bytes.assign(bytes.begin(), bytes.end());
        d->cols = cols;
        d->rows = rows;
        *out = d;
        return GHOSTTY_SUCCESS;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

GhosttyResult ghostty_snapshot_decoder_decode(GhosttySnapshotDecoder decoder,
                                              GhosttyTerminal* out) {
    // t starts null, so the delete in the catch does nothing when make_terminal itself throws. On
    // a failed decode the half-built terminal is deleted, and *out stays null.
    if (out) *out = nullptr;
    if (!decoder || !out) return GHOSTTY_INVALID_VALUE;
    GhosttyTerminalImpl* t = nullptr;
    try {
        t = make_terminal(decoder->cols, decoder->rows);
        if (!dera::vt::SnapshotCodec::decode(decoder->bytes, t->term)) {
            delete t;
            return GHOSTTY_INVALID_VALUE;
        }
        *out = t;
        return GHOSTTY_SUCCESS;
    } catch (...) {
        delete t;
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

void ghostty_snapshot_decoder_free(GhosttySnapshotDecoder decoder) {
    delete decoder;
}

GhosttyResult ghostty_terminal_compress_step(GhosttyTerminal terminal,
                                             GhosttyTerminalCompressionMode mode,
                                             GhosttyTerminalCompressionResult* out) {
    // Only incremental mode is accepted. Each call does at most one page of work and reports
    // PENDING while `more` says work remains, so the caller keeps calling until it gets COMPLETE.
    if (!terminal || !out || mode != GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL)
        return GHOSTTY_INVALID_VALUE;
    try {
        Emulator& t = terminal->term;
        bool more = false;
        // `done` is true when a page was compressed. The alternate screen is tried only when the
        // primary had nothing to do. Bumping the change counter lets anyone watching it see that
        // history changed.
        bool done = t.primary().history.compress_one(&more);
        if (!done) done = t.alternate().history.compress_one(&more);
        if (done) t.bump_changes();
        if (!more) {
            // Idle until the next pass: what only output needs is made again by it.
            for (dera::vt::Screen* s : {&t.primary(), &t.alternate()}) {
                s->styles.seal();
                s->history.release_spare();
            }
            dera::vt::release_codec_contexts();
        }
        *out = more ? GHOSTTY_TERMINAL_COMPRESSION_PENDING : GHOSTTY_TERMINAL_COMPRESSION_COMPLETE;
        return GHOSTTY_SUCCESS;
    } catch (...) {
        return GHOSTTY_OUT_OF_MEMORY;
    }
}

}  // extern "C"

// Reads the size straight from the 4 bytes after the header, little-endian: bytes 0x50 0x00 0x18
// 0x00 give 80 columns and 24 rows, 1920 cells. That lets the terminal be created at the right
// size before the full decode. Every failure, thrown exceptions included, returns nullptr.
GhosttyTerminal dera::vt::decode_snapshot_screens(std::span<const uint8_t> bytes) {
    // The size first (decode_screens checks the whole snapshot, the size included):
    // the checksum is computed once.
    constexpr size_t kSizeAt = dera::vt::kSnapshotHeaderBytes;
    if (bytes.size() < kSizeAt + 4) return nullptr;
    const auto cols = uint16_t(bytes[kSizeAt] | bytes[kSizeAt + 1] << 8);
    const auto rows = uint16_t(bytes[kSizeAt + 2] | bytes[kSizeAt + 3] << 8);
    // The product is taken in 64 bits, so 65535 × 65535 cannot overflow before the comparison with
    // kSnapshotMaxCells.
    if (cols == 0 || rows == 0 || uint64_t(cols) * rows > dera::vt::kSnapshotMaxCells)
        return nullptr;
    GhosttyTerminalImpl* t = nullptr;
    try {
        t = make_terminal(cols, rows);
        if (dera::vt::SnapshotCodec::decode_screens(bytes, t->term)) return t;
    } catch (...) {
    }
    // A terminal whose decode failed is deleted here; when t is still null, the delete does
    // nothing.
    delete t;
    return nullptr;
}

/*
 * ghostty_vt.h: the C interface of dera's terminal engine.
 *
 * The daemon was written against libghostty-vt; this engine offers the same
 * calls under the same names, numbers and record layouts, so the wrapper in
 * src/term reads like the daemon's own algorithms. Everything here is plain C:
 * opaque handles, results as GhosttyResult values, records that start with a
 * `size` field where the caller hands one in. No C++ exception ever leaves a
 * function declared here; a failed allocation is reported as
 * GHOSTTY_OUT_OF_MEMORY.
 *
 * Threading: a terminal (and every formatter or decoder made over it) is used
 * by one thread at a time. Callbacks run synchronously on the calling thread,
 * inside ghostty_terminal_vt_write (or the call that triggered them).
 *
 * Allocators: every `const GhosttyAllocator*` argument must be NULL (the
 * engine's own allocator is used); a non-NULL allocator is ignored.
 */
#ifndef DERA_VT_GHOSTTY_VT_H
#define DERA_VT_GHOSTTY_VT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results and handles ------------------------------------------------ */
/* Every enum carries a *_MAX_VALUE member so that it has the size and range
 * of an int: values a caller passes that are not listed are refused, never
 * undefined. */

typedef enum {
    GHOSTTY_SUCCESS = 0,
    GHOSTTY_OUT_OF_MEMORY = -1,
    GHOSTTY_INVALID_VALUE = -2,
    GHOSTTY_OUT_OF_SPACE = -3,
    GHOSTTY_NO_VALUE = -4,
    GHOSTTY_IO_ERROR = -5,
    GHOSTTY_LIMIT_EXCEEDED = -6,
    GHOSTTY_REJECTED = -7,
    GHOSTTY_UNSUPPORTED = -8,
    GHOSTTY_RESULT_MAX_VALUE = 0x7FFFFFFF,
} GhosttyResult;

typedef struct GhosttyAllocator GhosttyAllocator; /* opaque; always NULL */
typedef struct GhosttyTerminalImpl* GhosttyTerminal;
typedef struct GhosttyFormatterImpl* GhosttyFormatter;
typedef struct GhosttySnapshotDecoderImpl* GhosttySnapshotDecoder;

/* ---- small records -------------------------------------------------------- */

/* A borrowed byte string (not NUL-terminated). */
typedef struct {
    const uint8_t* ptr;
    size_t len;
} GhosttyString;

/* Title and body of a desktop notification. */
typedef struct {
    GhosttyString title;
    GhosttyString body;
} GhosttyStrings;

typedef struct {
    uint8_t r;
    uint8_t g;
    uint8_t b;
} GhosttyColorRgb;

/* MODE_DEFAULT value: the power-on (and RIS/DECSTR) value of a DEC private
 * mode (CSI ? mode h/l). The mode is set to the value at once as well. */
typedef struct {
    uint16_t mode;
    bool value;
} GhosttyTerminalModeConfig;

typedef enum {
    GHOSTTY_COLOR_SCHEME_LIGHT = 0,
    GHOSTTY_COLOR_SCHEME_DARK = 1,
    GHOSTTY_COLOR_SCHEME_MAX_VALUE = 0x7FFFFFFF,
} GhosttyColorScheme;

/* ---- device attributes (CSI c, CSI > c, CSI = c) ---------------------------- */

#define GHOSTTY_DEVICE_ATTRIBUTES_MAX_FEATURES 64

typedef struct {
    uint16_t conformance_level; /* e.g. 62 for a VT220-class terminal */
    uint16_t features[GHOSTTY_DEVICE_ATTRIBUTES_MAX_FEATURES];
    size_t num_features; /* used slots of features; larger values are clamped */
} GhosttyDeviceAttributesPrimary;

typedef struct {
    uint16_t device_type;
    uint16_t firmware_version;
    uint16_t rom_cartridge;
} GhosttyDeviceAttributesSecondary;

typedef struct {
    uint32_t unit_id; /* reported as 8 hex digits */
} GhosttyDeviceAttributesTertiary;

typedef struct {
    GhosttyDeviceAttributesPrimary primary;
    GhosttyDeviceAttributesSecondary secondary;
    GhosttyDeviceAttributesTertiary tertiary;
} GhosttyDeviceAttributes;

/* ---- size reports (CSI 14 t, 16 t, 18 t) -------------------------------------- */

typedef struct {
    uint16_t rows;
    uint16_t columns;
    uint32_t cell_width;  /* pixels */
    uint32_t cell_height; /* pixels */
} GhosttySizeReportSize;

/* ---- clipboard write (OSC 52) ------------------------------------------------- */

typedef enum {
    GHOSTTY_CLIPBOARD_WRITE_SUCCESS = 0,
    GHOSTTY_CLIPBOARD_WRITE_DENIED = 1,
    GHOSTTY_CLIPBOARD_WRITE_MAX_VALUE = 0x7FFFFFFF,
} GhosttyClipboardWriteResult;

/* 16 bytes; `size` must be sizeof(GhosttyClipboardWriteReply). */
typedef struct {
    uint64_t size;
    GhosttyClipboardWriteResult result;
    bool remember;
} GhosttyClipboardWriteReply;

typedef void (*GhosttyClipboardWriteReplyFn)(void* reply_userdata,
                                             const GhosttyClipboardWriteReply* reply);

/* The request handed to the CLIPBOARD_WRITE callback. `clipboard` is the
 * selection letter of the OSC 52 request ('c' when none was given); `data`
 * is the decoded payload, valid only during the callback. `reply` may be NULL;
 * when present, call it at most once, during the callback, with
 * `reply_userdata`. */
typedef struct {
    uint64_t size;
    uint8_t clipboard;
    GhosttyString data;
    GhosttyClipboardWriteReplyFn reply;
    void* reply_userdata;
} GhosttyClipboardWrite;

/* ---- progress reports (OSC 9;4) ------------------------------------------------- */

typedef enum {
    GHOSTTY_PROGRESS_STATE_REMOVE = 0,
    GHOSTTY_PROGRESS_STATE_SET = 1,
    GHOSTTY_PROGRESS_STATE_ERROR = 2,
    GHOSTTY_PROGRESS_STATE_INDETERMINATE = 3,
    GHOSTTY_PROGRESS_STATE_PAUSE = 4,
    GHOSTTY_PROGRESS_STATE_MAX_VALUE = 0x7FFFFFFF,
} GhosttyTerminalProgressState;

typedef struct {
    GhosttyTerminalProgressState state;
    int8_t progress; /* 0..100, or -1 when the report carried none */
} GhosttyTerminalProgressReport;

/* ---- callbacks ------------------------------------------------------------------ */
/* Every callback gets the terminal and the USERDATA pointer (NULL if unset).
 * The ones answering bool return false to mean "no answer": the query is then
 * left unanswered. */

typedef void (*GhosttyTerminalWritePtyFn)(GhosttyTerminal terminal, void* userdata,
                                          const uint8_t* data, size_t len);
typedef void (*GhosttyTerminalBellFn)(GhosttyTerminal terminal, void* userdata);
typedef void (*GhosttyTerminalTitleChangedFn)(GhosttyTerminal terminal, void* userdata);
typedef void (*GhosttyTerminalPwdChangedFn)(GhosttyTerminal terminal, void* userdata);
typedef bool (*GhosttyTerminalDeviceAttributesFn)(GhosttyTerminal terminal, void* userdata,
                                                  GhosttyDeviceAttributes* out);
typedef bool (*GhosttyTerminalSizeFn)(GhosttyTerminal terminal, void* userdata,
                                      GhosttySizeReportSize* out);
typedef bool (*GhosttyTerminalColorSchemeFn)(GhosttyTerminal terminal, void* userdata,
                                             GhosttyColorScheme* out);
typedef void (*GhosttyTerminalClipboardWriteFn)(GhosttyTerminal terminal, void* userdata,
                                                const GhosttyClipboardWrite* request);
typedef void (*GhosttyTerminalProgressReportFn)(GhosttyTerminal terminal, void* userdata,
                                                GhosttyTerminalProgressReport report);
typedef void (*GhosttyTerminalDesktopNotificationFn)(GhosttyTerminal terminal, void* userdata,
                                                     GhosttyStrings notification);

/* ---- options (ghostty_terminal_set) ------------------------------------------------ */
/* Value conventions: USERDATA and the callbacks take the pointer itself (NULL
 * unregisters); number options take a pointer to a uint64_t; colours a pointer
 * to a GhosttyColorRgb (NULL restores the default); COLOR_PALETTE a pointer to
 * 256 GhosttyColorRgb (NULL restores the default palette); MODE_DEFAULT a
 * pointer to a GhosttyTerminalModeConfig. An unknown option or a bad value
 * gives GHOSTTY_INVALID_VALUE and changes nothing. */
typedef enum {
    GHOSTTY_TERMINAL_OPT_USERDATA = 1,
    GHOSTTY_TERMINAL_OPT_WRITE_PTY = 2,
    GHOSTTY_TERMINAL_OPT_BELL = 3,
    GHOSTTY_TERMINAL_OPT_TITLE_CHANGED = 6,
    GHOSTTY_TERMINAL_OPT_SIZE = 7,
    GHOSTTY_TERMINAL_OPT_COLOR_SCHEME = 8,
    GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES = 9,
    GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND = 12,
    GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND = 13,
    GHOSTTY_TERMINAL_OPT_COLOR_CURSOR = 14,
    GHOSTTY_TERMINAL_OPT_COLOR_PALETTE = 15,
    GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT = 16,
    GHOSTTY_TERMINAL_OPT_PWD_CHANGED = 26,
    GHOSTTY_TERMINAL_OPT_CLIPBOARD_WRITE = 27,
    GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES = 28,
    GHOSTTY_TERMINAL_OPT_DESKTOP_NOTIFICATION = 30,
    GHOSTTY_TERMINAL_OPT_PROGRESS_REPORT = 31,
    GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES = 32,
    GHOSTTY_TERMINAL_OPT_MODE_DEFAULT = 34,
    GHOSTTY_TERMINAL_OPT_MAX_VALUE = 0x7FFFFFFF,
} GhosttyTerminalOption;

/* ---- data (ghostty_terminal_get) ----------------------------------------------------- */

typedef enum {
    GHOSTTY_TERMINAL_SCREEN_PRIMARY = 0,
    GHOSTTY_TERMINAL_SCREEN_ALTERNATE = 1,
    GHOSTTY_TERMINAL_SCREEN_MAX_VALUE = 0x7FFFFFFF,
} GhosttyTerminalScreen;

/* Output type of each key in brackets. */
typedef enum {
    GHOSTTY_TERMINAL_DATA_COLS = 1,                /* uint16_t */
    GHOSTTY_TERMINAL_DATA_ROWS = 2,                /* uint16_t */
    GHOSTTY_TERMINAL_DATA_CURSOR_X = 3,            /* uint16_t, 0-based */
    GHOSTTY_TERMINAL_DATA_CURSOR_Y = 4,            /* uint16_t, 0-based */
    GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP = 5, /* bool */
    GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN = 6,       /* GhosttyTerminalScreen */
    GHOSTTY_TERMINAL_DATA_CURSOR_VISIBLE = 7,      /* bool */
    GHOSTTY_TERMINAL_DATA_TITLE = 10,              /* GhosttyString, valid until the next write */
    GHOSTTY_TERMINAL_DATA_PWD = 11,                /* GhosttyString, valid until the next write */
    GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS = 15,    /* size_t: history rows of the active screen */
    GHOSTTY_TERMINAL_DATA_MEMORY_USAGE = 20,       /* GhosttyTerminalMemoryUsage, size set */
    GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER = 21,  /* uint64_t: moves on any page change */
    GHOSTTY_TERMINAL_DATA_MAX_VALUE = 0x7FFFFFFF,
} GhosttyTerminalData;

/* 112 bytes. The caller sets `size` to sizeof(GhosttyTerminalMemoryUsage)
 * (112) before the call; a smaller size gives GHOSTTY_INVALID_VALUE. Byte
 * counts are what the engine really holds for each screen. */
typedef struct {
    uint64_t size;
    bool compression_supported;
    uint64_t primary_pages;
    uint64_t primary_virtual_bytes; /* bytes the pages would take uncompressed */
    uint64_t primary_resident_bytes;
    uint64_t primary_compressed_pages;
    uint64_t primary_compressed_bytes;
    uint64_t primary_image_bytes;
    uint64_t alternate_pages;
    uint64_t alternate_virtual_bytes;
    uint64_t alternate_resident_bytes;
    uint64_t alternate_compressed_pages;
    uint64_t alternate_compressed_bytes;
    uint64_t alternate_image_bytes;
} GhosttyTerminalMemoryUsage;

/* ---- terminal ---------------------------------------------------------------------- */

/* Makes a cols x rows terminal (each at least 1). Scrollback starts with a
 * budget of 10,000,000 bytes, the continuation limit at 1 MiB. */
GhosttyResult ghostty_terminal_new(const GhosttyAllocator* allocator, GhosttyTerminal* out,
                                   uint16_t cols, uint16_t rows);
void ghostty_terminal_free(GhosttyTerminal terminal);
/* Feeds program output. Incomplete sequences are kept for the next write. */
void ghostty_terminal_vt_write(GhosttyTerminal terminal, const uint8_t* data, size_t len);
/* Zero cols or rows give GHOSTTY_INVALID_VALUE. Cell pixel sizes may be 0. */
GhosttyResult ghostty_terminal_resize(GhosttyTerminal terminal, uint16_t cols, uint16_t rows,
                                      uint32_t cell_width_px, uint32_t cell_height_px);
GhosttyResult ghostty_terminal_set(GhosttyTerminal terminal, GhosttyTerminalOption option,
                                   const void* value);
GhosttyResult ghostty_terminal_get(GhosttyTerminal terminal, GhosttyTerminalData data, void* out);

/* The default 256-colour palette (16 xterm colours, 6x6x6 cube, grey ramp). */
void ghostty_color_palette_default(GhosttyColorRgb out[256]);

/* ---- grid references ------------------------------------------------------------------ */

typedef enum {
    GHOSTTY_POINT_TAG_ACTIVE = 0,   /* the active area, y 0..rows-1 */
    GHOSTTY_POINT_TAG_VIEWPORT = 1, /* same as ACTIVE: there is no scrolled viewport */
    GHOSTTY_POINT_TAG_SCREEN = 2,   /* history then active, y from the oldest row */
    GHOSTTY_POINT_TAG_HISTORY = 3,  /* history only, y from the oldest row */
    GHOSTTY_POINT_TAG_MAX_VALUE = 0x7FFFFFFF,
} GhosttyPointTag;

typedef struct {
    uint16_t x;
    uint32_t y;
} GhosttyPointCoordinate;

typedef struct {
    GhosttyPointTag tag;
    union {
        GhosttyPointCoordinate coordinate;
        uint64_t reserved[2];
    } value;
} GhosttyPoint;

/* A cell of the active screen's rows. Valid until the terminal is next
 * written, resized or freed. `size` must be sizeof(GhosttyGridRef). */
typedef struct {
    size_t size;
    struct GhosttyNodeImpl* node;
    uint16_t x;
    uint16_t y;
} GhosttyGridRef;

/* Out of range points give GHOSTTY_INVALID_VALUE. */
GhosttyResult ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point,
                                        GhosttyGridRef* out);

/* ---- formatter ------------------------------------------------------------------------ */

typedef enum {
    GHOSTTY_FORMATTER_FORMAT_PLAIN = 0,
    GHOSTTY_FORMATTER_FORMAT_MAX_VALUE = 0x7FFFFFFF,
} GhosttyFormatterFormat;

/* `size` must be sizeof(GhosttySelection). start and end are inclusive, in
 * either order. With rectangle, the columns between the two x are taken from
 * every row. */
typedef struct {
    size_t size;
    GhosttyGridRef start;
    GhosttyGridRef end;
    bool rectangle;
} GhosttySelection;

/* Option values: EMIT a pointer to a GhosttyFormatterFormat; UNWRAP and TRIM a
 * pointer to a bool; SELECTION a pointer to a GhosttySelection (copied), NULL
 * for the default extent (the whole active screen, history included).
 * Defaults: PLAIN, unwrap false, trim true. UNWRAP joins soft-wrapped rows
 * into one line; TRIM drops trailing blanks of each line. */
typedef enum {
    GHOSTTY_FORMATTER_OPT_EMIT = 1,
    GHOSTTY_FORMATTER_OPT_UNWRAP = 2,
    GHOSTTY_FORMATTER_OPT_TRIM = 3,
    GHOSTTY_FORMATTER_OPT_SELECTION = 4,
    GHOSTTY_FORMATTER_OPT_MAX_VALUE = 0x7FFFFFFF,
} GhosttyFormatterOption;

GhosttyResult ghostty_formatter_terminal_new(const GhosttyAllocator* allocator,
                                             GhosttyFormatter* out, GhosttyTerminal terminal);
GhosttyResult ghostty_formatter_set(GhosttyFormatter formatter, GhosttyFormatterOption option,
                                    const void* value);
/* UTF-8 text, rows separated by '\n' (no newline after the last). Free the
 * buffer with ghostty_free. An empty result gives *out == NULL, *len == 0. */
GhosttyResult ghostty_formatter_format_alloc(GhosttyFormatter formatter,
                                             const GhosttyAllocator* allocator, uint8_t** out,
                                             size_t* len);
void ghostty_formatter_free(GhosttyFormatter formatter);

/* Frees a buffer the engine allocated (formatter, snapshot). NULL is fine. */
void ghostty_free(const GhosttyAllocator* allocator, uint8_t* ptr, size_t len);

/* ---- snapshots ------------------------------------------------------------------------ */

GhosttyResult ghostty_snapshot_encode_alloc(GhosttyTerminal terminal,
                                            const GhosttyAllocator* allocator, uint8_t** out,
                                            size_t* len);
GhosttyResult ghostty_snapshot_decoder_new_buf(const GhosttyAllocator* allocator,
                                               GhosttySnapshotDecoder* out, const uint8_t* data,
                                               size_t len);
GhosttyResult ghostty_snapshot_decoder_decode(GhosttySnapshotDecoder decoder, GhosttyTerminal* out);
void ghostty_snapshot_decoder_free(GhosttySnapshotDecoder decoder);

/* ---- incremental compression ------------------------------------------------------------ */

typedef enum {
    GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL = 0, /* one page per call */
    GHOSTTY_TERMINAL_COMPRESSION_MODE_MAX_VALUE = 0x7FFFFFFF,
} GhosttyTerminalCompressionMode;

typedef enum {
    GHOSTTY_TERMINAL_COMPRESSION_PENDING = 0,     /* more pages left: call again */
    GHOSTTY_TERMINAL_COMPRESSION_COMPLETE = 1,    /* every page is compressed */
    GHOSTTY_TERMINAL_COMPRESSION_UNSUPPORTED = 2, /* this build does not compress */
    GHOSTTY_TERMINAL_COMPRESSION_RESULT_MAX_VALUE = 0x7FFFFFFF,
} GhosttyTerminalCompressionResult;

/* Runs one compression step. Returns GHOSTTY_SUCCESS with the step's outcome
 * in *out. */
GhosttyResult ghostty_terminal_compress_step(GhosttyTerminal terminal,
                                             GhosttyTerminalCompressionMode mode,
                                             GhosttyTerminalCompressionResult* out);

#ifdef __cplusplus
}
#endif

#endif /* DERA_VT_GHOSTTY_VT_H */

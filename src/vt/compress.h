// Compression of history pages: a page's rows, row ends and styles packed
// into one blob (lz4 or zstd), and back. The incremental compression step
// packs sealed pages with zstd; snapshots carry pages in packed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vt/byte_io.h"
#include "vt/history.h"
#include "vt/style.h"

namespace dera::vt {

enum class PageCodec : uint8_t { kLz4 = 1, kZstd = 2 };

// Largest unpacked page accepted (a page holds 64 KiB of rows plus at most
// one long row, and its styles).
inline constexpr size_t kMaxPackedPageRaw = size_t(16) << 20;

// The packed form of `page` (every row, dropped ones included). The page
// must not be compressed itself.
std::vector<uint8_t> pack_page(const HistoryPage& page, PageCodec codec);

// Unpacks `packed` into out.data, out.ends and out.styles (the styles keep
// their lookup map). False when the blob is damaged, holds other than `rows`
// rows or would unpack to more than kMaxPackedPageRaw bytes; `out` is then
// unchanged. *raw_size (when given) receives the unpacked size. Without
// `with_row_bytes` out.data is left empty: the ends and the styles are all that a
// check of the page needs.
bool unpack_page(std::span<const uint8_t> packed, size_t rows, HistoryPage& out,
                 size_t* raw_size = nullptr, bool with_row_bytes = true);

// Frees the calling thread's zstd contexts (a compression context is about 1 MB);
// the next packing or unpacking on the thread makes them again. A thread that has
// packed every page lets them go until there is more to pack.
void release_codec_contexts();

// The unpacked size a blob announces (0 when unreadable).
size_t packed_raw_size(std::span<const uint8_t> packed);

// Styles in their stored form: 17 bytes each (colours as kind, r, g, b).
template <typename Buffer>
void write_style(BasicByteWriter<Buffer>& w, const Style& s) {
    for (const Color* c : {&s.fg, &s.bg, &s.ul}) {
        w.u8(c->kind);
        w.u8(c->r);
        w.u8(c->g);
        w.u8(c->b);
    }
    w.u16(s.flags);
    w.u8(uint8_t(s.underline));
    w.u16(s.link);
}
// False for a colour kind or underline style that does not exist.
bool read_style(ByteReader& r, Style* out);
// A style table as its count and its styles from id 1 on (id 0 is the
// default style).
template <typename Buffer>
void write_style_table(BasicByteWriter<Buffer>& w, const StyleTable& t) {
    w.varint(t.size());
    for (size_t id = 1; id < t.size(); id++) write_style(w, t.get(uint16_t(id)));
}
// False when the table is damaged or holds a style twice (ids would shift).
bool read_style_table(ByteReader& r, StyleTable& out);

}  // namespace dera::vt

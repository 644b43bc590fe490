#include "vt/compress.h"

#include <lz4.h>
#include <zstd.h>

#include <limits>
#include <memory>
#include <utility>

namespace dera::vt {

// Packed page: codec byte, varint unpacked size, then the compressed bytes of
//   style table, varint row count, varint length of each row, row data.
namespace {

constexpr int kZstdLevel = 9;

struct ZstdContexts {
    ZSTD_CCtx* c = nullptr;
    ZSTD_DCtx* d = nullptr;
    ~ZstdContexts() {
        ZSTD_freeCCtx(c);
        ZSTD_freeDCtx(d);
    }
};

// One compression and one decompression context per thread, made on first use.
ZstdContexts& zstd_contexts() {
    thread_local ZstdContexts ctx;
    return ctx;
}

bool compress_into(PageCodec codec, std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
    size_t head = out.size();
    if (codec == PageCodec::kLz4) {
        if (raw.size() > size_t(LZ4_MAX_INPUT_SIZE)) return false;
        int bound = LZ4_compressBound(int(raw.size()));
        out.resize(head + size_t(bound));
        int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(out.data() + head), int(raw.size()),
                                     bound);
        if (n <= 0) return false;
        out.resize(head + size_t(n));
        return true;
    }
    ZstdContexts& ctx = zstd_contexts();
    if (!ctx.c) ctx.c = ZSTD_createCCtx();
    if (!ctx.c) return false;
    size_t bound = ZSTD_compressBound(raw.size());
    out.resize(head + bound);
    size_t n =
        ZSTD_compressCCtx(ctx.c, out.data() + head, bound, raw.data(), raw.size(), kZstdLevel);
    if (ZSTD_isError(n)) return false;
    out.resize(head + n);
    return true;
}

// `raw` is exactly the unpacked size, and success means every byte of it was written.
bool decompress_into(PageCodec codec, std::span<const uint8_t> in, std::span<uint8_t> raw) {
    if (codec == PageCodec::kLz4) {
        if (in.size() > size_t(std::numeric_limits<int>::max())) return false;
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                    reinterpret_cast<char*>(raw.data()), int(in.size()),
                                    int(raw.size()));
        return n >= 0 && size_t(n) == raw.size();
    }
    ZstdContexts& ctx = zstd_contexts();
    if (!ctx.d) ctx.d = ZSTD_createDCtx();
    if (!ctx.d) return false;
    size_t n = ZSTD_decompressDCtx(ctx.d, raw.data(), raw.size(), in.data(), in.size());
    return !ZSTD_isError(n) && n == raw.size();
}

}  // namespace

void release_codec_contexts() {
    ZstdContexts& ctx = zstd_contexts();
    ZSTD_freeCCtx(std::exchange(ctx.c, nullptr));
    ZSTD_freeDCtx(std::exchange(ctx.d, nullptr));
}

namespace {

constexpr size_t kStyleBytes = 17;

// A colour from its 4 stored bytes; false for a kind that does not exist.
bool color_from(const uint8_t* p, Color* c) {
    c->kind = p[0];
    c->r = p[1];
    c->g = p[2];
    c->b = p[3];
    return c->kind <= Color::kRgb;
}

}  // namespace

// (read from one span of 17 bytes: snapshots of coloured output carry thousands of
// styles, and reading them byte by byte was a third of decoding one)
bool read_style(ByteReader& r, Style* out) {
    const std::span<const uint8_t> b = r.bytes(kStyleBytes);
    if (b.empty()) return false;
    Style s;
    const bool ok =
        color_from(&b[0], &s.fg) && color_from(&b[4], &s.bg) && color_from(&b[8], &s.ul);
    s.flags = uint16_t(b[12] | b[13] << 8);
    const uint8_t ul = b[14];
    s.link = uint16_t(b[15] | b[16] << 8);
    if (!ok || ul > uint8_t(Underline::kDashed)) return r.fail();
    s.underline = Underline(ul);
    *out = s;
    return true;
}

bool read_style_table(ByteReader& r, StyleTable& out) {
    size_t n = r.varint_max(StyleTable::kMaxStyles);
    if (n == 0 || (n - 1) > r.remaining() / kStyleBytes) return r.fail();
    out.clear();
    out.reserve(n);  // the index sized once, not rebuilt as it grows
    for (size_t id = 1; id < n; id++) {
        Style s;
        if (!read_style(r, &s)) return false;
        if (out.intern(s) != int32_t(id)) return r.fail();
    }
    return r.ok();
}

std::vector<uint8_t> pack_page(const HistoryPage& page, PageCodec codec) {
    std::vector<uint8_t> raw;
    raw.reserve(page.data.size() + page.ends.size() * 2 + page.styles.size() * 17 + 16);
    ByteWriter w(raw);
    write_style_table(w, page.styles);
    w.varint(page.ends.size());
    for (size_t i = 0; i < page.ends.size(); i++) w.varint(page.ends[i] - page.row_begin(i));
    w.bytes(page.data.data(), page.data.size());

    std::vector<uint8_t> out;
    ByteWriter head(out);
    head.u8(uint8_t(codec));
    head.varint(raw.size());
    if (!compress_into(codec, raw, out)) return {};
    return out;
}

size_t packed_raw_size(std::span<const uint8_t> packed) {
    ByteReader r(packed);
    r.u8();
    size_t n = r.varint_max(kMaxPackedPageRaw);
    return r.ok() ? n : 0;
}

bool unpack_page(std::span<const uint8_t> packed, size_t rows, HistoryPage& out, size_t* raw_size,
                 bool with_row_bytes) {
    ByteReader head(packed);
    uint8_t codec = head.u8();
    size_t size = head.varint_max(kMaxPackedPageRaw);
    if (!head.ok() || (codec != uint8_t(PageCodec::kLz4) && codec != uint8_t(PageCodec::kZstd)))
        return false;
    // not zeroed first: the decompression writes every byte or fails
    const auto raw = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (!decompress_into(PageCodec(codec), head.bytes(head.remaining()), {raw.get(), size})) {
        return false;
    }

    ByteReader r(std::span<const uint8_t>(raw.get(), size));
    StyleTable styles;
    if (!read_style_table(r, styles)) return false;
    size_t n = r.varint_max(r.remaining());
    if (!r.ok() || n != rows) return false;
    std::vector<uint32_t> ends;
    ends.reserve(n);
    uint64_t end = 0;
    for (size_t i = 0; i < n; i++) {
        end += r.varint_max(kMaxPackedPageRaw);
        ends.push_back(uint32_t(end));
    }
    if (!r.ok() || end != r.remaining()) return false;
    auto data = r.bytes(r.remaining());
    if (with_row_bytes) {
        out.data.assign(data.begin(), data.end());
    } else {
        out.data.clear();
    }
    out.ends = std::move(ends);
    out.styles = std::move(styles);
    if (raw_size) *raw_size = size;
    return true;
}

// ---- History: compressed pages ---------------------------------------------------

bool History::compress_one(bool* more) {
    drop_cache();
    bool done = false;
    *more = false;
    for (auto& page : pages_) {
        HistoryPage& p = *page;
        // Pages packed with lz4 (as snapshots carry pages that were not
        // compressed) are packed again with zstd.
        if (p.compressed() && p.packed[0] == uint8_t(PageCodec::kZstd)) continue;
        if (done) {
            *more = true;
            break;
        }
        HistoryPage unpacked;
        const HistoryPage* plain = &p;
        if (p.compressed()) {
            if (!unpack_page(p.packed, p.packed_rows, unpacked)) continue;
            plain = &unpacked;
        }
        std::vector<uint8_t> blob = pack_page(*plain, PageCodec::kZstd);
        if (blob.empty()) continue;  // left as it is
        blob.shrink_to_fit();
        p.packed_rows = uint32_t(plain->ends.size());
        p.packed = std::move(blob);  // replaces a copy a snapshot made
        p.packed_copy = false;
        PageBytes().swap(p.data);
        std::vector<uint32_t>().swap(p.ends);
        p.styles = StyleTable();
        p.styles.seal();
        done = true;
    }
    return done;
}

void History::release_spare() {
    drop_cache();
    std::vector<RemapEntry>().swap(remap_);
    // With the map gone the page's styles must be looked up again, not taken as new.
    remap_page_ = nullptr;
    PageBytes().swap(scratch_);
}

size_t History::compressed_pages() const {
    size_t n = 0;
    for (auto& p : pages_) n += p->compressed() ? 1 : 0;
    return n;
}

size_t History::compressed_bytes() const {
    size_t n = 0;
    for (auto& p : pages_) n += p->compressed() ? p->packed.size() : 0;
    return n;
}

size_t History::expanded_bytes() const {
    size_t n = sizeof(*this);
    for (auto& p : pages_) {
        if (p->compressed())
            n += packed_raw_size(p->packed) + sizeof(HistoryPage);
        else
            n += p->memory();
    }
    return n;
}

void History::drop_cache() const {
    cache_.reset();
    cache_of_ = nullptr;
}

const HistoryPage& History::expanded(const HistoryPage& p) const {
    if (!p.compressed()) return p;
    if (cache_of_ == &p && cache_) return *cache_;
    if (!cache_) cache_ = std::make_unique<HistoryPage>();
    HistoryPage& c = *cache_;
    if (!unpack_page(p.packed, p.packed_rows, c)) {
        // Cannot happen for pages this engine packed or a snapshot check let
        // through; the rows then read as blank.
        c.data.clear();
        c.ends.assign(p.packed_rows, 0);
        c.styles.clear();
    }
    c.styles.seal();
    c.first = p.first;
    c.sealed = true;
    cache_of_ = &p;
    return c;
}

void History::expand_in_place(HistoryPage& p) {
    if (!p.compressed()) return;
    if (cache_of_ == &p) drop_cache();
    if (remap_page_ == &p) remap_page_ = nullptr;
    if (!unpack_page(p.packed, p.packed_rows, p)) {
        p.data.clear();
        p.ends.assign(p.packed_rows, 0);
        p.styles.clear();
    }
    if (p.sealed) p.styles.seal();
    std::vector<uint8_t>().swap(p.packed);
    p.packed_rows = 0;
}

}  // namespace dera::vt

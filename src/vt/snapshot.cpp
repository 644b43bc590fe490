#include "vt/snapshot.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "vt/byte_io.h"
#include "vt/compress.h"
#include "vt/emulator.h"

namespace dera::vt {

// Body layout, in this order (varint: LEB128; svarint: zigzag LEB128;
// str: varint length and bytes; style: 17 bytes, see compress.h):
//   size:     u16 cols, u16 rows, u32 cell width, u32 cell height
//   state:    u8 active screen, insert, newline, varint top, bottom, left,
//             right, autowrap, left/right margin mode, grapheme clustering,
//             u32 last printed codepoint, u8 its width, u32 grapheme state,
//             u32 previous codepoint, svarint its x and y, u8 cursor style,
//             bool OSC ended by BEL, u64 change counter, u16 current link
//   modes:    DEC modes, then their defaults: varint n, n x (u16 mode, bool)
//   tabs:     varint n (= cols), n bits, low bit first
//   strings:  str title, varint n and n str (title stack), str pwd
//   links:    varint n, n str (link 0 is the empty one)
//   colours:  palette and default palette (768 bytes each), foreground,
//             background, cursor, their defaults (3 bytes each), bool cursor
//             colour set, bool default cursor colour set
//   parser:   u8 state, sequence (32 x u16 params, u32 sub mask, u32 given
//             mask, u8 nparams, marker, 2 intermediates, count, final),
//             bool param started, bool param overflow, str string, bool
//             string overflow, bool string ended by BEL, u32 UTF-8
//             codepoint, u8 need, lo, hi
//   screens:  primary then alternate, each:
//             cursor, saved cursor (cursor, bool unused (written as 1),
//             bool valid),
//             varint n and n u8 (kitty keyboard flags), varint style GC
//             threshold, style table, u16 pen id, u16 erase id, bool pen dirty,
//             rows x row, varint pages and each page:
//               varint first, bool sealed, varint rows, str packed page
//   row:      u8 flags (1 wrapped), varint n, n cells (trailing unwritten
//             cells are left out): varint codepoint, varint style, u8 width
//             kind | 0x80 when extra codepoints follow (varint count, varints)
//   cursor:   varint x, y, bool pending wrap, style pen, bool origin, 4 x u8
//             charsets, u8 GL, u8 single shift
namespace {

constexpr char kMagic[8] = {'D', 'E', 'R', 'A', 'V', 'T', 'S', 'N'};
constexpr uint8_t kCellHasExtras = 0x80;
constexpr uint32_t kMaxCodepoint = 0x10FFFF;
constexpr size_t kMaxExtras = 32;
constexpr size_t kMaxKittyFlags = 256;
constexpr size_t kMaxTitleStack = 64;
constexpr size_t kMaxLinks = 65535;
constexpr size_t kMaxDecModes = 65536;
// Most bytes all pages of a snapshot may unpack to while being checked.
constexpr uint64_t kMaxUnpackedTotal = uint64_t(4) << 30;

uint64_t rotl(uint64_t v, int r) {
    return std::rotl(v, r);
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

uint64_t checksum64(std::span<const uint8_t> bytes) {
    constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
    constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
    constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
    constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
    constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;
    auto round = [](uint64_t acc, uint64_t in) { return rotl(acc + in * kP2, 31) * kP1; };
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    uint64_t h;
    if (n >= 32) {
        uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
        while (n >= 32) {
            v1 = round(v1, load64(p));
            v2 = round(v2, load64(p + 8));
            v3 = round(v3, load64(p + 16));
            v4 = round(v4, load64(p + 24));
            p += 32;
            n -= 32;
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        for (uint64_t v : {v1, v2, v3, v4}) h = (h ^ round(0, v)) * kP1 + kP4;
    } else {
        h = kP5;
    }
    h += bytes.size();
    for (; n >= 8; n -= 8, p += 8) h = rotl(h ^ round(0, load64(p)), 27) * kP1 + kP4;
    for (; n > 0; n--, p++) h = rotl(h ^ (uint64_t(*p) * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

// ---- encoding -----------------------------------------------------------------------

class SnapshotCodec::Writer {
  public:
    explicit Writer(MallocBytes& out) : w(out) {}
    BasicByteWriter<MallocBytes> w;

    void cursor(const Cursor& c) {
        w.varint(uint64_t(c.x));
        w.varint(uint64_t(c.y));
        w.boolean(c.pending_wrap);
        write_style(w, c.pen);
        w.boolean(c.origin);
        for (Charset cs : c.charsets) w.u8(uint8_t(cs));
        w.u8(c.gl);
        w.u8(c.single_shift);
    }

    void modes(const std::unordered_map<uint16_t, bool>& m) {
        std::vector<std::pair<uint16_t, bool>> sorted(m.begin(), m.end());
        std::sort(sorted.begin(), sorted.end());
        w.varint(sorted.size());
        for (auto& [mode, on] : sorted) {
            w.u16(mode);
            w.boolean(on);
        }
    }

    void color(const GhosttyColorRgb& c) {
        w.u8(c.r);
        w.u8(c.g);
        w.u8(c.b);
    }

    void row(const Grid& g, int y, RowCells& buf) {
        g.read_row(y, buf);
        size_t n = buf.cells.size();
        while (n > 0 && buf.cells[n - 1] == Cell{} &&
               (n > buf.extras.size() || buf.extras[n - 1].empty()))
            n--;
        w.u8(buf.wrapped ? 1 : 0);
        w.varint(n);
        for (size_t x = 0; x < n; x++) {
            const Cell& c = buf.cells[x];
            bool extras = x < buf.extras.size() && !buf.extras[x].empty();
            w.varint(c.cp);
            w.varint(c.style);
            w.u8(uint8_t(c.wide | (extras ? kCellHasExtras : 0)));
            if (extras) {
                w.varint(buf.extras[x].size());
                for (uint32_t cp : buf.extras[x]) w.varint(cp);
            }
        }
    }

    void history(const History& h) {
        w.varint(h.pages_.size());
        for (const auto& page : h.pages_) {
            // (the pages are the terminal's, not const: see packed_copy)
            HistoryPage& p = *page;
            w.varint(p.first);
            w.boolean(p.sealed);
            w.varint(p.row_count());
            if (!p.packed.empty()) {  // compressed, or a copy an earlier snapshot made
                w.blob(p.packed);
            } else if (p.sealed) {
                std::vector<uint8_t> copy = pack_page(p, PageCodec::kLz4);
                if (!copy.empty()) {
                    copy.shrink_to_fit();
                    p.packed = std::move(copy);
                    p.packed_copy = true;
                }
                w.blob(p.packed);
            } else {
                w.blob(pack_page(p, PageCodec::kLz4));
            }
        }
    }

    void screen(const Screen& s) {
        cursor(s.cursor);
        cursor(s.saved.cursor);
        w.boolean(true);  // unused
        w.boolean(s.saved.valid);
        w.blob(s.kitty_flags);
        w.varint(s.gc_threshold);
        write_style_table(w, s.styles);
        w.u16(s.pen_id);
        w.u16(s.erase_id);
        w.boolean(s.pen_dirty);
        RowCells buf;
        for (int y = 0; y < s.grid.rows(); y++) row(s.grid, y, buf);
        history(s.history);
    }

    void parser(const Parser& p) {
        w.u8(uint8_t(p.state_));
        const Sequence& q = p.seq_;
        for (uint16_t v : q.params) w.u16(v);
        w.u32(q.sub_mask);
        w.u32(q.given_mask);
        w.u8(q.nparams);
        w.u8(q.marker);
        w.u8(q.inter[0]);
        w.u8(q.inter[1]);
        w.u8(q.ninter);
        w.u8(q.final);
        w.boolean(p.param_started_);
        w.boolean(p.param_overflow_);
        w.str(p.str_);
        w.boolean(p.str_overflow_);
        w.boolean(p.string_bel_);
        w.u32(p.cp_);
        w.u8(p.need_);
        w.u8(p.lo_);
        w.u8(p.hi_);
    }

    void terminal(const Emulator& t) {
        w.u16(t.cols_);
        w.u16(t.rows_);
        w.u32(t.cell_w_);
        w.u32(t.cell_h_);

        w.u8(t.on_alternate() ? 1 : 0);
        w.boolean(t.modes_.insert);
        w.boolean(t.modes_.newline);
        for (int v : {t.top_, t.bottom_, t.left_, t.right_}) w.varint(uint64_t(v));
        w.boolean(t.autowrap_);
        w.boolean(t.lrmm_);
        w.boolean(t.grapheme_);
        w.u32(t.last_cp_);
        w.u8(uint8_t(t.last_width_));
        w.u32(t.grapheme_state_);
        w.u32(t.prev_cp_);
        w.svarint(t.prev_x_);
        w.svarint(t.prev_y_);
        w.u8(t.cursor_style_);
        w.boolean(t.osc_bel_);
        w.u64(t.change_counter_);
        w.u16(t.current_link_);

        modes(t.dec_modes_);
        modes(t.dec_defaults_);

        w.varint(t.tabs_.size());
        for (size_t i = 0; i < t.tabs_.size(); i += 8) {
            uint8_t b = 0;
            for (size_t k = 0; k < 8 && i + k < t.tabs_.size(); k++)
                if (t.tabs_[i + k]) b |= uint8_t(1u << k);
            w.u8(b);
        }

        w.str(t.title_);
        w.varint(t.title_stack_.size());
        for (const auto& s : t.title_stack_) w.str(s);
        w.str(t.pwd_);
        w.varint(t.links_.size());
        for (const auto& s : t.links_) w.str(s);

        for (const auto& c : t.palette_) color(c);
        for (const auto& c : t.palette_default_) color(c);
        for (const auto* c :
             {&t.fg_, &t.bg_, &t.cursor_color_, &t.fg_default_, &t.bg_default_, &t.cursor_default_})
            color(*c);
        w.boolean(t.cursor_color_set_);
        w.boolean(t.cursor_default_set_);

        parser(t.parser_);
        screen(t.primary_);
        screen(t.alternate_);
    }
};

// An upper estimate of a snapshot's size, so that its buffer is allocated
// once (pages not compressed yet are counted at their full size).
size_t SnapshotCodec::size_estimate(const Emulator& t) {
    size_t n =
        kSnapshotHeaderBytes + 8192 + t.title_.size() + t.pwd_.size() + t.parser_.str_.size();
    for (const auto& link : t.links_) n += link.size() + 4;
    for (const Screen* s : {&t.primary_, &t.alternate_}) {
        n += size_t(t.cols_) * t.rows_ * 8 + s->styles.size() * 17;
        for (const auto& page : s->history.pages_) {
            const HistoryPage& p = *page;
            if (!p.packed.empty())  // compressed, or a copy a snapshot made
                n += 32 + p.packed.size();
            else
                n += 32 + p.data.size() + p.ends.size() * 3 + p.styles.size() * 17;
        }
    }
    return n;
}

MallocBytes SnapshotCodec::encode(const Emulator& t) {
    MallocBytes out;
    out.reserve(size_estimate(t));
    out.resize(kSnapshotHeaderBytes);
    Writer body(out);
    body.terminal(t);
    out.trim_slack();
    std::span<const uint8_t> b(out.data() + kSnapshotHeaderBytes,
                               out.size() - kSnapshotHeaderBytes);
    std::vector<uint8_t> head;
    head.reserve(kSnapshotHeaderBytes);
    ByteWriter h(head);
    h.bytes(kMagic, sizeof kMagic);
    h.u32(kSnapshotVersion);
    h.u32(0);
    h.u64(b.size());
    h.u64(checksum64(b));
    std::memcpy(out.data(), head.data(), kSnapshotHeaderBytes);
    return out;
}

// ---- decoding -------------------------------------------------------------------------

bool SnapshotCodec::check(std::span<const uint8_t> bytes, uint16_t* cols, uint16_t* rows) {
    if (bytes.size() < kSnapshotHeaderBytes) return false;
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    ByteReader r(bytes.subspan(sizeof kMagic));
    uint32_t version = r.u32();
    uint32_t zero = r.u32();
    uint64_t len = r.u64();
    uint64_t sum = r.u64();
    if (version != kSnapshotVersion || zero != 0) return false;
    std::span<const uint8_t> body = bytes.subspan(kSnapshotHeaderBytes);
    if (len != body.size() || checksum64(body) != sum) return false;
    ByteReader size(body);
    uint16_t c = size.u16();
    uint16_t ro = size.u16();
    if (!size.ok() || c == 0 || ro == 0 || uint64_t(c) * ro > kSnapshotMaxCells) return false;
    // Each of the two screens spends at least two bytes on every row.
    if (uint64_t(ro) * 4 > body.size()) return false;
    *cols = c;
    *rows = ro;
    return true;
}

class SnapshotCodec::Reader {
  public:
    Reader(std::span<const uint8_t> body, Emulator& term) : r(body), t(term) {}
    ByteReader r;
    Emulator& t;
    uint64_t unpacked_total = 0;
    // False: history pages are stepped over, neither unpacked nor kept.
    bool keep_history = true;

    bool style(Style* s) {
        if (!read_style(r, s)) return false;
        if (s->link >= t.links_.size()) return r.fail();
        return true;
    }

    bool table(StyleTable& out) {
        if (!read_style_table(r, out)) return false;
        for (size_t id = 1; id < out.size(); id++)
            if (out.get(uint16_t(id)).link >= t.links_.size()) return r.fail();
        return true;
    }

    bool cursor(Cursor& c) {
        c.x = int(r.varint_max(t.cols_ - 1));
        c.y = int(r.varint_max(t.rows_ - 1));
        c.pending_wrap = r.boolean();
        if (!style(&c.pen)) return false;
        c.origin = r.boolean();
        for (Charset& cs : c.charsets) {
            uint8_t v = r.u8();
            if (v > uint8_t(Charset::kUk)) return r.fail();
            cs = Charset(v);
        }
        c.gl = r.u8();
        c.single_shift = r.u8();
        if (c.gl > 3 || (c.single_shift != 0 && c.single_shift != 2 && c.single_shift != 3))
            return r.fail();
        return r.ok();
    }

    bool modes(std::unordered_map<uint16_t, bool>& m) {
        size_t n = r.varint_max(std::min(kMaxDecModes, r.remaining() / 3));
        m.clear();
        for (size_t i = 0; i < n; i++) {
            uint16_t mode = r.u16();
            bool on = r.boolean();
            if (!m.emplace(mode, on).second) return r.fail();
        }
        return r.ok();
    }

    bool color(GhosttyColorRgb& c) {
        c.r = r.u8();
        c.g = r.u8();
        c.b = r.u8();
        return r.ok();
    }

    bool row(Grid& g, int y, const StyleTable& styles, RowCells& buf) {
        buf.clear();
        uint8_t flags = r.u8();
        if (flags > 1) return r.fail();
        buf.wrapped = flags & 1;
        size_t n = r.varint_max(g.cols());
        // every cell takes at least three bytes
        if (n > r.remaining() / 3) return r.fail();
        buf.cells.resize(n);
        for (size_t x = 0; x < n && r.ok(); x++) {
            Cell& c = buf.cells[x];
            c.cp = uint32_t(r.varint_max(kMaxCodepoint));
            c.style = uint16_t(r.varint_max(styles.size() - 1));
            uint8_t wide = r.u8();
            c.wide = wide & uint8_t(~kCellHasExtras);
            if (c.wide > kSpacerHead) return r.fail();
            if (wide & kCellHasExtras) {
                size_t k = r.varint_max(kMaxExtras);
                if (k == 0) return r.fail();
                buf.extras.resize(n);
                for (size_t i = 0; i < k; i++)
                    buf.extras[x].push_back(uint32_t(r.varint_max(kMaxCodepoint)));
            }
        }
        if (!r.ok()) return false;
        g.write_row(y, buf);
        return true;
    }

    // Pages stay packed (the page being filled is expanded by the next row
    // pushed); every page is unpacked once here to check it.
    bool history(History& h) {
        h.clear();
        // a page takes at least four bytes
        size_t n = r.varint_max(r.remaining() / 4);
        HistoryPage check;
        if (!keep_history) {
            for (size_t i = 0; i < n && r.ok(); i++) {
                r.varint_max(UINT32_MAX);
                r.boolean();
                r.varint_max(kMaxPackedPageRaw);
                r.blob(r.remaining());
            }
            return r.ok();
        }
        for (size_t i = 0; i < n && r.ok(); i++) {
            auto page = std::make_unique<HistoryPage>();
            HistoryPage& p = *page;
            size_t first = r.varint_max(UINT32_MAX);
            p.sealed = r.boolean();
            size_t rows = r.varint_max(kMaxPackedPageRaw);  // checked again by the unpacking
            auto packed = r.blob(r.remaining());
            if (!r.ok() || first >= rows) return r.fail();
            if (!p.sealed && i + 1 != n) return r.fail();
            size_t raw = packed_raw_size(packed);
            unpacked_total += raw;
            if (raw == 0 || unpacked_total > kMaxUnpackedTotal) return r.fail();
            if (!unpack_page(packed, rows, check, nullptr, false)) return r.fail();
            for (size_t id = 1; id < check.styles.size(); id++)
                if (check.styles.get(uint16_t(id)).link >= t.links_.size()) return r.fail();
            p.first = uint32_t(first);
            for (size_t k = first; k < rows; k++) h.bytes_ += History::row_cost(check, k);
            h.rows_ += rows - first;
            p.packed.assign(packed.begin(), packed.end());
            p.packed_rows = uint32_t(rows);
            p.styles.seal();
            h.pages_.push_back(std::move(page));
        }
        return r.ok();
    }

    bool screen(Screen& s) {
        if (!cursor(s.cursor) || !cursor(s.saved.cursor)) return false;
        r.boolean();  // unused
        s.saved.valid = r.boolean();
        auto kitty = r.blob(kMaxKittyFlags);
        if (!r.ok() || kitty.empty()) return r.fail();
        s.kitty_flags.assign(kitty.begin(), kitty.end());
        s.gc_threshold = r.varint_max(StyleTable::kMaxStyles);
        if (!table(s.styles)) return false;
        s.pen_id = r.u16();
        s.erase_id = r.u16();
        s.pen_dirty = r.boolean();
        // the ids are only used (and only valid) while the pen is not dirty
        if (!s.pen_dirty && (s.pen_id >= s.styles.size() || s.erase_id >= s.styles.size()))
            return r.fail();
        RowCells buf;
        for (int y = 0; y < t.rows_; y++)
            if (!row(s.grid, y, s.styles, buf)) return false;
        return history(s.history);
    }

    bool parser(Parser& p) {
        uint8_t state = r.u8();
        if (state > uint8_t(Parser::State::kSosPmString)) return r.fail();
        p.state_ = Parser::State(state);
        Sequence& q = p.seq_;
        for (uint16_t& v : q.params) v = r.u16();
        q.sub_mask = r.u32();
        q.given_mask = r.u32();
        q.nparams = r.u8();
        q.marker = r.u8();
        q.inter[0] = r.u8();
        q.inter[1] = r.u8();
        q.ninter = r.u8();
        q.final = r.u8();
        if (q.nparams > Sequence::kMaxParams || q.ninter > 3) return r.fail();
        p.param_started_ = r.boolean();
        p.param_overflow_ = r.boolean();
        p.str_ = r.str(r.remaining());
        p.str_overflow_ = r.boolean();
        p.string_bel_ = r.boolean();
        p.cp_ = r.u32();
        p.need_ = r.u8();
        p.lo_ = r.u8();
        p.hi_ = r.u8();
        if (p.need_ > 3) return r.fail();
        return r.ok();
    }

    bool terminal() {
        int cols = t.cols_, rows = t.rows_;
        if (r.u16() != cols || r.u16() != rows) return r.fail();
        t.cell_w_ = r.u32();
        t.cell_h_ = r.u32();

        uint8_t active = r.u8();
        if (active > 1) return r.fail();
        t.modes_.insert = r.boolean();
        t.modes_.newline = r.boolean();
        t.top_ = int(r.varint_max(uint64_t(rows - 1)));
        t.bottom_ = int(r.varint_max(uint64_t(rows - 1)));
        t.left_ = int(r.varint_max(uint64_t(cols - 1)));
        t.right_ = int(r.varint_max(uint64_t(cols - 1)));
        if (t.top_ > t.bottom_ || t.left_ > t.right_) return r.fail();
        t.autowrap_ = r.boolean();
        t.lrmm_ = r.boolean();
        t.grapheme_ = r.boolean();
        t.last_cp_ = r.u32();
        t.last_width_ = r.u8();
        t.grapheme_state_ = r.u32();
        t.prev_cp_ = r.u32();
        int64_t px = r.svarint(), py = r.svarint();
        if (t.last_cp_ > kMaxCodepoint || t.prev_cp_ > kMaxCodepoint ||
            (t.last_width_ != 1 && t.last_width_ != 2) || px < -1 || px >= cols ||
            (px >= 0 && (py < 0 || py >= rows)) || py < INT32_MIN || py > INT32_MAX)
            return r.fail();
        t.prev_x_ = int(px);
        t.prev_y_ = int(py);
        t.cursor_style_ = r.u8();
        t.osc_bel_ = r.boolean();
        t.change_counter_ = r.u64();
        t.current_link_ = r.u16();

        if (!modes(t.dec_modes_) || !modes(t.dec_defaults_)) return false;

        if (r.varint() != uint64_t(cols)) return r.fail();
        auto bits = r.bytes((size_t(cols) + 7) / 8);
        if (!r.ok()) return false;
        for (size_t x = 0; x < size_t(cols); x++) t.tabs_[x] = bits[x / 8] & (1u << (x % 8));

        t.title_ = r.str(r.remaining());
        size_t stack = r.varint_max(kMaxTitleStack);
        t.title_stack_.clear();
        for (size_t i = 0; i < stack && r.ok(); i++) t.title_stack_.push_back(r.str(r.remaining()));
        t.pwd_ = r.str(r.remaining());
        size_t links = r.varint_max(std::min(kMaxLinks, r.remaining()));
        if (links == 0) return r.fail();
        t.links_.clear();
        t.link_ids_.clear();
        for (size_t i = 0; i < links && r.ok(); i++) {
            t.links_.push_back(r.str(r.remaining()));
            if (i > 0) t.link_ids_.emplace(t.links_.back(), uint16_t(i));
        }
        if (!r.ok() || !t.links_[0].empty() || t.current_link_ >= links) return r.fail();

        for (auto& c : t.palette_) color(c);
        for (auto& c : t.palette_default_) color(c);
        for (auto* c :
             {&t.fg_, &t.bg_, &t.cursor_color_, &t.fg_default_, &t.bg_default_, &t.cursor_default_})
            color(*c);
        t.cursor_color_set_ = r.boolean();
        t.cursor_default_set_ = r.boolean();

        if (!parser(t.parser_) || !screen(t.primary_) || !screen(t.alternate_)) return false;
        t.active_ = active ? &t.alternate_ : &t.primary_;
        return r.ok() && r.at_end();
    }
};

bool SnapshotCodec::decode(std::span<const uint8_t> bytes, Emulator& t) {
    uint16_t cols = 0, rows = 0;
    if (!check(bytes, &cols, &rows) || cols != t.cols() || rows != t.rows()) return false;
    Reader reader(bytes.subspan(kSnapshotHeaderBytes), t);
    return reader.terminal();
}

bool SnapshotCodec::decode_screens(std::span<const uint8_t> bytes, Emulator& t) {
    uint16_t cols = 0, rows = 0;
    if (!check(bytes, &cols, &rows) || cols != t.cols() || rows != t.rows()) return false;
    Reader reader(bytes.subspan(kSnapshotHeaderBytes), t);
    reader.keep_history = false;
    return reader.terminal();
}

}  // namespace dera::vt

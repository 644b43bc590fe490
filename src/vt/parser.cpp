/*
 * Turns a byte stream into ParserHandler calls for printable text, C0 controls and ESC, CSI, OSC,
 * DCS and APC sequences. feed takes fast paths where it can: it prints runs of ASCII and valid
 * UTF-8 in bulk, decodes a whole CSI in one pass, and collects string bytes in bulk. Every other
 * byte goes to the state machine in step. All partial progress lives in members (state_, seq_, the
 * parameter flags, str_, and a pending UTF-8 character in need_, cp_, lo_ and hi_), so a sequence
 * or character may be split across feed calls at any byte.
 */
#include "vt/parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dera::vt {

namespace {
// Printed once for each malformed or interrupted UTF-8 sequence.
constexpr uint32_t kReplacement = 0xFFFD;

// The bytes of w that are not printable ASCII (0x20-0x7E), as their high
// bits. A borrow or carry only runs up from a byte that is flagged itself,
// so the lowest flag is exact (the ones above it may not be).
inline uint64_t unprintable(uint64_t w) {
    constexpr uint64_t k01 = 0x0101010101010101ULL;
    constexpr uint64_t k80 = 0x8080808080808080ULL;
    // Per byte, w - 0x20 borrows into the high bit below 0x20, w has that bit from 0x80 up, and w
    // + 1 carries into it at 0x7F. 'A' (0x41) gives 0x21, 0x41 and 0x42, so it is not flagged.
    return ((w - k01 * 0x20) | w | (w + k01)) & k80;
}

// Length of the printable ASCII run at the start of [p, end).
inline size_t ascii_run(const uint8_t* p, const uint8_t* end) {
    const uint8_t* s = p;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Above 0x1F as a signed byte (which leaves out 0x80-0xFF), not DEL.
        __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(v, del), _mm_cmpgt_epi8(v, below));
        // ok has one bit per printable byte, so the first zero in the 16-bit mask ends the run.
        // For "ab\x1b..." the mask starts 011 and the run is 2.
        unsigned stop = ~unsigned(_mm_movemask_epi8(ok)) & 0xFFFFu;
        if (stop) return size_t(p - s) + size_t(std::countr_zero(stop));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // memcpy puts p[0] in the low byte on a little-endian machine, so the lowest flag divided
        // by eight is the first bad byte's index.
        if (uint64_t bad = unprintable(w)) return size_t(p - s) + size_t(std::countr_zero(bad) / 8);
        p += 8;
    }
    while (p < end && uint8_t(*p - 0x20) < 0x5F) p++;
    return size_t(p - s);
}

// What a byte may start in text: its sequence length (0: nothing, a
// control, a continuation or a byte UTF-8 never uses), the range of the
// byte after it, and whether the third and fourth bytes must continue it.
struct TextLead {
    uint8_t len = 0;
    uint8_t lo = 0;
    uint8_t hi = 0xFF;
    uint8_t tail_mask = 0;  // bit 0: third byte, bit 1: fourth byte
};

// The second-byte ranges shut out overlong forms (E0 needs A0-BF), surrogates (ED needs 80-9F) and
// anything past U+10FFFF (F4 needs 80-8F). C0, C1, F5-FF, continuation bytes and controls stay at
// len 0.
constexpr std::array<TextLead, 256> make_text_leads() {
    std::array<TextLead, 256> t{};
    for (int b = 0x20; b < 0x7F; b++) t[size_t(b)] = TextLead{1, 0, 0xFF, 0};
    for (int b = 0xC2; b <= 0xDF; b++) t[size_t(b)] = TextLead{2, 0x80, 0xBF, 0};
    for (int b = 0xE0; b <= 0xEF; b++)
        t[size_t(b)] =
            TextLead{3, uint8_t(b == 0xE0 ? 0xA0 : 0x80), uint8_t(b == 0xED ? 0x9F : 0xBF), 1};
    for (int b = 0xF0; b <= 0xF4; b++)
        t[size_t(b)] =
            TextLead{4, uint8_t(b == 0xF0 ? 0x90 : 0x80), uint8_t(b == 0xF4 ? 0x8F : 0xBF), 3};
    return t;
}
constexpr std::array<TextLead, 256> kTextLeads = make_text_leads();

// Length of the text at the start of [p, end) that ParserHandler::print_text
// takes: printable ASCII and complete, well-formed UTF-8 sequences. It stops
// before anything else (a control, a bad or unfinished sequence), which the
// byte-wise decoder then handles.
inline size_t text_run(const uint8_t* p, const uint8_t* end) {
    const uint8_t* s = p;
    // While four bytes are left, one test per character without branching
    // on its length, which varies at random in mixed text.
    while (end - p >= 4) {
        TextLead l = kTextLeads[*p];
        // Bytes two to four are always read here, but tail_mask and the 0-FF range of ASCII
        // entries make unused ones irrelevant. C3 A9 passes on its lead's 80-BF range and advances
        // by two.
        unsigned tail = unsigned(p[2] & 0xC0) == 0x80 ? 0u : 1u;
        tail |= unsigned(p[3] & 0xC0) == 0x80 ? 0u : 2u;
        bool ok = (l.len != 0) & (p[1] >= l.lo) & (p[1] <= l.hi) & ((tail & l.tail_mask) == 0);
        if (!ok) break;
        p += l.len;
    }
    // A character cut off at the end of the buffer stops the run and is left for ground_utf8.
    while (p < end) {
        TextLead l = kTextLeads[*p];
        if (l.len == 0 || size_t(end - p) < l.len || (l.len > 1 && (p[1] < l.lo || p[1] > l.hi)))
            break;
        if (l.len > 2 && (p[2] & 0xC0) != 0x80) break;
        if (l.len > 3 && (p[3] & 0xC0) != 0x80) break;
        p += l.len;
    }
    return size_t(p - s);
}
}  // namespace

// Splits validated text into ASCII runs for print_ascii and decodes each multibyte character for
// print.
void ParserHandler::print_text(const uint8_t* s, size_t n) {
    const uint8_t* p = s;
    const uint8_t* end = s + n;
    while (p < end) {
        const uint8_t* q = p;
        while (q < end && *q < 0x80) q++;
        if (q > p) {
            print_ascii(p, size_t(q - p));
            p = q;
        } else {
            print(decode_utf8(p, end));
        }
    }
}

// Drops any partial sequence, string and pending UTF-8 bytes without printing a replacement.
void Parser::reset() {
    state_ = State::kGround;
    clear_seq();
    str_.clear();
    str_overflow_ = false;
    need_ = 0;
}

void Parser::clear_seq() {
    seq_ = Sequence{};
    param_started_ = false;
    param_overflow_ = false;
}

// DCS entry leaves str_ to its callers, which clear it right after.
void Parser::enter(State s) {
    state_ = s;
    switch (s) {
        case State::kEscape:
        case State::kCsiEntry:
        case State::kDcsEntry:
            clear_seq();
            break;
        case State::kOscString:
        case State::kApcString:
        case State::kSosPmString:
            str_.clear();
            str_overflow_ = false;
            break;
        default:
            break;
    }
}

void Parser::feed(const uint8_t* data, size_t len) {
    const uint8_t* p = data;
    const uint8_t* end = data + len;
    while (p < end) {
        // A pending UTF-8 character must get its continuation bytes one at a time through
        // ground_utf8 below.
        if (state_ == State::kGround && need_ == 0) {
            p = ground_run(p, end);
            continue;
        }
        if (state_ == State::kOscString || state_ == State::kDcsPassthrough ||
            state_ == State::kApcString || state_ == State::kSosPmString) {
            // Bulk-collect string bytes up to the next control.
            const uint8_t* q = p;
            while (q < end && (*q >= 0x20 || (state_ == State::kDcsPassthrough && *q != 0x1B &&
                                              *q != 0x18 && *q != 0x1A)))
                q++;
            for (const uint8_t* r = p; r < q; r++) string_put(*r);
            p = q;
            // The byte that stopped collection goes to step: BEL ends an OSC, and ESC ends any
            // string.
            if (p < end) step(*p++);
            continue;
        }
        if (state_ == State::kCsiEntry || state_ == State::kCsiParam) {
            p = csi_params(p, end);
            if (p == end) break;
            uint8_t b = *p++;
            if (b >= 0x40 && b <= 0x7E) {
                // The final byte; no intermediate was collected in these states.
                seq_.final = b;
                state_ = State::kGround;
                handler_.csi_dispatch(seq_);
            } else {
                // Markers, intermediates, controls and DEL go through step.
                step(b);
            }
            continue;
        }
        if (state_ == State::kGround)
            ground_utf8(*p++);
        else
            step(*p++);
    }
}

// Returns the byte after the final, or nullptr when the buffer ends first or the sequence has
// anything but digits, ';' and ':' after an optional marker. On nullptr the caller replays the
// bytes through the state machine. "38;2;255;0;0m" gives params 38, 2, 255, 0, 0 with nparams 5.
[[gnu::always_inline]] inline const uint8_t* Parser::csi_whole(const uint8_t* p, const uint8_t* end) {
    // The same rules as the state machine (csi_params, step) for what this
    // takes, with the whole state in registers.
    clear_seq();
    Sequence& q = seq_;
    if (p == end) return nullptr;
    if (uint8_t(*p - 0x3C) < 4) q.marker = *p++;  // a private marker
    const uint8_t* first = p;
    uint32_t i = 0;  // the parameter being read
    uint32_t given = 0;
    uint32_t sub = 0;
    uint8_t b;
    for (;;) {
        if (p == end) return nullptr;
        uint32_t d = uint32_t(*p) - '0';
        if (d < 10) {
            // Three digits cannot pass the limit; more are clamped to it.
            uint32_t v = d;
            if (++p < end && (d = uint32_t(*p) - '0') < 10) {
                v = v * 10 + d;
                if (++p < end && (d = uint32_t(*p) - '0') < 10) {
                    v = v * 10 + d;
                    while (++p < end && (d = uint32_t(*p) - '0') < 10)
                        v = std::min(v * 10 + d, 65535u);
                }
            }
            q.params[i] = uint16_t(v);
            // given_mask tells a written 0 from an empty field: for ";5H" only bit 1 is set, and
            // params[0] stays at its cleared 0.
            given |= 1u << i;
            if (p == end) return nullptr;
        }
        b = *p;
        if (b != ';' && b != ':') break;
        // A separator opens the next parameter; one past the last slot is
        // left to the state machine, which drops the rest.
        if (++i == uint32_t(Sequence::kMaxParams)) return nullptr;
        // The parameter after a ':' gets its sub_mask bit, so "4:3m" gives params 4 and 3 with bit
        // 1 set.
        if (b == ':') sub |= 1u << i;
        p++;
    }
    // An intermediate, a late marker, a control, DEL or a high byte sends the sequence to the
    // state machine.
    if (b < 0x40 || b > 0x7E) return nullptr;  // anything but a final byte
    // A final right after ESC [ or the marker, as in "ESC [ m", gives no parameters at all.
    q.nparams = p == first ? 0 : uint8_t(i + 1);
    q.given_mask = given;
    q.sub_mask = sub;
    q.final = b;
    param_started_ = p != first;
    return p + 1;
}

// Returns where feed should continue. It stops early when the parser leaves ground or a UTF-8 lead
// byte is waiting, so that feed's other paths take over.
const uint8_t* Parser::ground_run(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
        size_t n = ascii_run(p, end);
        if (n) {
            handler_.print_ascii(p, n);
            p += n;
            if (p == end) break;
        }
        uint8_t b = *p;
        if (b == 0x1B) {
            // The one-pass decoder needs the whole sequence inside this buffer.
            if (end - p >= 2 && p[1] == '[') {
                const uint8_t* q = csi_whole(p + 2, end);
                if (q) {
                    handler_.csi_dispatch(seq_);
                    p = q;
                    continue;
                }
                // ESC [ goes straight to a cleared CSI entry.
                clear_seq();
                state_ = State::kCsiEntry;
                return p + 2;
            }
            enter(State::kEscape);
            return p + 1;
        }
        // text_run starts only at a lead byte of C2 or above and also takes any ASCII that
        // follows. A result of 0, meaning a bad or cut-off sequence, falls through to ground_utf8.
        if (b >= 0xC2) {
            n = text_run(p, end);
            if (n) {
                handler_.print_text(p, n);
                p += n;
                continue;
            }
        }
        // CAN and SUB go to step, which in ground only resets the state.
        if (b < 0x20 && b != 0x18 && b != 0x1A) {
            handler_.execute(b);
            p++;
            continue;
        }
        // Handles DEL, stray high bytes and lead bytes. A lone 8-bit C1 such as 0x9B prints U+FFFD
        // here, because ground_utf8 passes only bytes below 0x80 to step.
        ground_utf8(b);
        p++;
        if (need_) break;
    }
    return p;
}

// cp_ holds the partial code point, and lo_/hi_ hold the range allowed for the next byte. Only the
// first continuation gets a narrowed range. E2 82 AC builds 2, then 0x82, then 0x20AC.
void Parser::ground_utf8(uint8_t b) {
    if (need_) {
        if (b >= lo_ && b <= hi_) {
            cp_ = (cp_ << 6) | (b & 0x3F);
            lo_ = 0x80;
            hi_ = 0xBF;
            if (--need_ == 0) handler_.print(cp_);
            return;
        }
        // One U+FFFD stands for the whole broken sequence, however many bytes it had.
        need_ = 0;
        handler_.print(kReplacement);
        // the byte starts afresh below
    }
    if (b < 0x80) {
        if (uint8_t(b - 0x20) < 0x5F)
            handler_.print_ascii(&b, 1);
        else
            step(b);
        return;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
        cp_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        cp_ = b & 0x0F;
        if (b == 0xE0) lo_ = 0xA0;
        if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        cp_ = b & 0x07;
        if (b == 0xF0) lo_ = 0x90;
        if (b == 0xF4) hi_ = 0x8F;
    } else {
        // C0, C1, F5-FF and stray continuation bytes each print one U+FFFD.
        handler_.print(kReplacement);
    }
}

// A third intermediate sets ninter to 3, and step then skips the dispatch.
void Parser::collect(uint8_t b) {
    if (seq_.ninter < 2)
        seq_.inter[seq_.ninter++] = b;
    else
        seq_.ninter = 3;  // too many: the sequence is ignored at dispatch
}

// "5;;7" gives params 5, 0, 7 with given bits 0 and 2. A leading ';' counts as an empty first
// parameter, so ";7" gives params 0 and 7. Separators past kMaxParams set param_overflow_, after
// which digits are dropped.
void Parser::param_byte(uint8_t b) {
    if (b == ';' || b == ':') {
        if (!param_started_) {
            // an empty first parameter
            if (seq_.nparams < Sequence::kMaxParams) seq_.nparams++;
        }
        if (seq_.nparams < Sequence::kMaxParams) {
            int i = seq_.nparams++;
            seq_.params[i] = 0;
            if (b == ':') seq_.sub_mask |= 1u << i;
        } else {
            param_overflow_ = true;  // parameters past the last slot are dropped
        }
        param_started_ = true;
        return;
    }
    if (!param_started_) {
        seq_.nparams = 1;
        seq_.params[0] = 0;
        param_started_ = true;
    }
    int i = seq_.nparams - 1;
    if (param_overflow_ || i < 0 || i >= Sequence::kMaxParams) return;
    uint32_t v = uint32_t(seq_.params[i]) * 10 + uint32_t(b - '0');
    seq_.params[i] = uint16_t(v > 65535 ? 65535 : v);
    seq_.given_mask |= 1u << i;
}

// Writes back and moves to kCsiParam only when at least one byte was taken, so a CSI that opens
// with a marker stays in kCsiEntry for step.
const uint8_t* Parser::csi_params(const uint8_t* p, const uint8_t* end) {
    // The state of the parameters is kept in registers while the run lasts;
    // the rules are those of param_byte.
    Sequence& q = seq_;
    uint32_t nparams = q.nparams;
    uint32_t given = q.given_mask;
    uint32_t sub = q.sub_mask;
    bool started = param_started_;
    bool overflow = param_overflow_;
    const uint8_t* begin = p;
    while (p < end) {
        uint8_t b = *p;
        if (uint8_t(b - '0') < 10) {
            if (!started) {
                nparams = 1;
                q.params[0] = 0;
                started = true;
            }
            uint32_t i = nparams - 1;
            // Digits of a dropped parameter are still consumed, just not stored.
            bool kept = !overflow && i < uint32_t(Sequence::kMaxParams);
            uint32_t v = kept ? q.params[i] : 0;
            do {
                v = v * 10 + uint32_t(*p++ - '0');
                if (v > 65535) v = 65535;
            } while (p < end && uint8_t(*p - '0') < 10);
            if (kept) {
                q.params[i] = uint16_t(v);
                given |= 1u << i;
            }
        } else if (b == ';' || b == ':') {
            // an empty first parameter
            if (!started && nparams < uint32_t(Sequence::kMaxParams)) nparams++;
            if (nparams < uint32_t(Sequence::kMaxParams)) {
                uint32_t i = nparams++;
                q.params[i] = 0;
                if (b == ':') sub |= 1u << i;
            } else {
                overflow = true;  // parameters past the last slot are dropped
            }
            started = true;
            p++;
        } else {
            break;
        }
    }
    if (p != begin) {
        q.nparams = uint8_t(nparams);
        q.given_mask = given;
        q.sub_mask = sub;
        param_started_ = started;
        param_overflow_ = overflow;
        state_ = State::kCsiParam;
    }
    return p;
}

// SOS and PM content is discarded. APC keeps its first kApcKeep bytes and is still dispatched. OSC
// and DCS strings past max_string_ set str_overflow_, and end_string then drops the whole string.
void Parser::string_put(uint8_t b) {
    if (state_ == State::kSosPmString) return;
    size_t cap = state_ == State::kApcString ? kApcKeep : max_string_;
    if (str_.size() >= cap) {
        if (state_ != State::kApcString) str_overflow_ = true;
        return;
    }
    str_.push_back(char(b));
}

// Emulator::osc_dispatch reads bel through string_bel to close its replies the same way. The state
// is already ground when the handler runs.
void Parser::end_string(bool bel) {
    State s = state_;
    string_bel_ = bel;
    state_ = State::kGround;
    if (!str_overflow_) {
        if (s == State::kOscString)
            handler_.osc_dispatch(str_);
        else if (s == State::kDcsPassthrough)
            handler_.dcs_dispatch(seq_, str_);
        else if (s == State::kApcString)
            handler_.apc_dispatch(str_);
    }
    str_.clear();
    std::string().swap(str_);  // a huge string gives its memory back
    str_overflow_ = false;
}

void Parser::execute_or_ignore(uint8_t b) {
    if (b < 0x20) handler_.execute(b);
}

void Parser::step(uint8_t b) {
    // Transitions from anywhere.
    if (b == 0x18 || b == 0x1A) {  // CAN, SUB: abort
        // An abort dispatches nothing and drops any partly collected string.
        str_.clear();
        state_ = State::kGround;
        return;
    }
    if (b == 0x1B) {
        if (state_ == State::kOscString || state_ == State::kDcsPassthrough ||
            state_ == State::kApcString || state_ == State::kSosPmString)
            end_string();
        enter(State::kEscape);
        return;
    }
    if (b >= 0x80 && state_ != State::kOscString && state_ != State::kDcsPassthrough &&
        state_ != State::kApcString && state_ != State::kSosPmString) {
        // Inside a sequence an 8-bit C1 control interrupts it as its 7-bit
        // form would; other high bytes are ignored there.
        switch (b) {
            case 0x90:
                enter(State::kDcsEntry);
                str_.clear();
                str_overflow_ = false;
                return;
            case 0x9B:
                enter(State::kCsiEntry);
                return;
            case 0x9D:
                enter(State::kOscString);
                return;
            case 0x98:
            case 0x9E:
                enter(State::kSosPmString);
                return;
            case 0x9F:
                enter(State::kApcString);
                return;
            default:
                // Other C1 bytes (0x80-0x9F) cancel the sequence; bytes from 0xA0 up are ignored.
                if (b <= 0x9F) state_ = State::kGround;
                return;
        }
    }

    switch (state_) {
        case State::kGround:
            if (b < 0x20) handler_.execute(b);
            return;
        case State::kEscape:
            if (b < 0x20) return execute_or_ignore(b);
            if (b == 0x7F) return;
            // Bytes 0x20-0x2F are intermediates: ESC ( B collects '(' and then dispatches final
            // 'B'.
            if (b <= 0x2F) {
                collect(b);
                state_ = State::kEscapeIntermediate;
                return;
            }
            switch (b) {
                case '[':
                    enter(State::kCsiEntry);
                    return;
                case ']':
                    enter(State::kOscString);
                    return;
                case 'P':
                    enter(State::kDcsEntry);
                    str_.clear();
                    str_overflow_ = false;
                    return;
                case 'X':
                case '^':
                    enter(State::kSosPmString);
                    return;
                case '_':
                    enter(State::kApcString);
                    return;
                default:
                    seq_.final = b;
                    state_ = State::kGround;
                    handler_.esc_dispatch(seq_);
                    return;
            }
        case State::kEscapeIntermediate:
            if (b < 0x20) return execute_or_ignore(b);
            if (b == 0x7F) return;
            if (b <= 0x2F) return collect(b);
            seq_.final = b;
            state_ = State::kGround;
            if (seq_.ninter <= 2) handler_.esc_dispatch(seq_);
            return;
        case State::kCsiEntry:
        case State::kCsiParam:
        case State::kCsiIntermediate:
        case State::kCsiIgnore: {
            if (b < 0x20) return execute_or_ignore(b);
            if (b == 0x7F) return;
            // After an invalid byte, everything up to a final is dropped without dispatch.
            if (state_ == State::kCsiIgnore) {
                if (b >= 0x40) state_ = State::kGround;
                return;
            }
            if (b >= 0x40) {
                seq_.final = b;
                state_ = State::kGround;
                if (seq_.ninter <= 2) handler_.csi_dispatch(seq_);
                return;
            }
            if (b <= 0x2F) {
                collect(b);
                state_ = State::kCsiIntermediate;
                return;
            }
            if (state_ == State::kCsiIntermediate) {
                state_ = State::kCsiIgnore;
                return;
            }
            // Bytes 0x3C-0x3F count as a marker only in first place; anywhere else they void the
            // sequence.
            if (b >= 0x3C) {  // private marker
                if (state_ == State::kCsiEntry) {
                    seq_.marker = b;
                    state_ = State::kCsiParam;
                } else {
                    state_ = State::kCsiIgnore;
                }
                return;
            }
            param_byte(b);
            state_ = State::kCsiParam;
            return;
        }
        case State::kDcsEntry:
        case State::kDcsParam:
        case State::kDcsIntermediate:
        case State::kDcsIgnore:
            if (b < 0x20 || b == 0x7F) return;
            if (state_ == State::kDcsIgnore) return;
            // The final keeps seq_ for dcs_dispatch and starts collecting the data string.
            if (b >= 0x40) {
                seq_.final = b;
                state_ = State::kDcsPassthrough;
                str_.clear();
                str_overflow_ = false;
                return;
            }
            if (b <= 0x2F) {
                collect(b);
                state_ = State::kDcsIntermediate;
                return;
            }
            if (state_ == State::kDcsIntermediate) {
                state_ = State::kDcsIgnore;
                return;
            }
            if (b >= 0x3C) {
                if (state_ == State::kDcsEntry) {
                    seq_.marker = b;
                    state_ = State::kDcsParam;
                } else {
                    state_ = State::kDcsIgnore;
                }
                return;
            }
            param_byte(b);
            state_ = State::kDcsParam;
            return;
        case State::kDcsPassthrough:
            string_put(b);
            return;
        case State::kOscString:
            // BEL ends an OSC; other controls are dropped from it.
            if (b == 0x07) return end_string(true);
            if (b < 0x20) return;
            string_put(b);
            return;
        case State::kApcString:
        case State::kSosPmString:
            // APC, SOS and PM end only at ESC or are aborted by CAN or SUB; BEL is dropped like
            // any other control.
            if (b < 0x20) return;
            string_put(b);
            return;
    }
}

}  // namespace dera::vt

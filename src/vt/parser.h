// The byte-level parser: the VT500 state machine (after Paul Williams' DEC
// parser) with strict UTF-8 decoding in the ground state. It knows nothing of
// screens: it hands printable text, controls and complete sequences to a
// ParserHandler. Unfinished sequences survive between feeds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dera::vt {

// A complete escape, CSI or DCS sequence header.
struct Sequence {
    static constexpr int kMaxParams = 32;

    uint16_t params[kMaxParams] = {};
    uint32_t sub_mask = 0;    // bit i: params[i] followed a ':' (a subparameter)
    uint32_t given_mask = 0;  // bit i: params[i] had digits
    uint8_t nparams = 0;
    uint8_t marker = 0;  // private marker '?', '>', '<', '=' or 0
    uint8_t inter[2] = {0, 0};
    uint8_t ninter = 0;
    uint8_t final = 0;

    // Parameter i, or `def` when absent or (when zero_is_default) zero.
    uint16_t param(int i, uint16_t def, bool zero_is_default = true) const {
        if (i >= nparams) return def;
        if (!(given_mask & (1u << i))) return def;
        if (zero_is_default && params[i] == 0) return def;
        return params[i];
    }
    bool is_sub(int i) const { return i < nparams && (sub_mask & (1u << i)); }
    uint8_t intermediate() const { return ninter ? inter[0] : 0; }
};

// Decodes the sequence at p, which the parser has checked to be complete and
// well formed (as in ParserHandler::print_text), and steps past it.
inline uint32_t decode_utf8(const uint8_t*& p, const uint8_t* end) {
    static constexpr uint8_t kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    int ones = std::countl_one(*p);
    int len = ones ? ones : 1;
    if (end - p >= 4) {
        // Without a branch on the length (text mixes lengths at random): all
        // four bytes are read and those of the next sequence shifted out.
        uint32_t all = uint32_t(p[0] & kLeadBits[len]) << 18 | uint32_t(p[1] & 0x3F) << 12 |
                       uint32_t(p[2] & 0x3F) << 6 | uint32_t(p[3] & 0x3F);
        p += len;
        return all >> (6 * (4 - len));
    }
    uint32_t cp = *p++ & kLeadBits[len];
    for (int i = 1; i < len; i++) cp = cp << 6 | (*p++ & 0x3F);
    return cp;
}

class ParserHandler {
  public:
    virtual ~ParserHandler() = default;
    // A run of printable ASCII (0x20-0x7E).
    virtual void print_ascii(const uint8_t* s, size_t n) = 0;
    // Any other printable codepoint (U+FFFD for bad UTF-8).
    virtual void print(uint32_t cp) = 0;
    // A run of text that is not plain ASCII alone: printable ASCII and
    // complete, well-formed UTF-8 sequences (decode_utf8 reads them), no
    // control. By default each piece goes to print_ascii or print.
    virtual void print_text(const uint8_t* s, size_t n);
    // A C0 control (BEL, BS, HT, LF, VT, FF, CR, SO, SI, ...).
    virtual void execute(uint8_t c) = 0;
    virtual void esc_dispatch(const Sequence& seq) = 0;
    virtual void csi_dispatch(const Sequence& seq) = 0;
    // OSC payload without the introducer and terminator.
    virtual void osc_dispatch(std::string_view data) = 0;
    // DCS header and payload.
    virtual void dcs_dispatch(const Sequence& seq, std::string_view data) = 0;
    // APC payload; only its first bytes are kept (kApcKeep).
    virtual void apc_dispatch(std::string_view data) = 0;
};

class Parser {
  public:
    static constexpr size_t kApcKeep = 4096;

    explicit Parser(ParserHandler& handler) : handler_(handler) {}

    void feed(const uint8_t* data, size_t len);
    // Most bytes of one OSC or DCS string that are kept; longer strings are
    // dropped whole when they end.
    void set_max_string(size_t max) { max_string_ = max; }
    size_t max_string() const { return max_string_; }
    void reset();
    // Bytes currently held for an unfinished sequence.
    size_t pending_bytes() const { return str_.size(); }
    // Whether the string being dispatched was ended by BEL (else by ST).
    bool string_bel() const { return string_bel_; }

    enum class State : uint8_t {
        kGround,
        kEscape,
        kEscapeIntermediate,
        kCsiEntry,
        kCsiParam,
        kCsiIntermediate,
        kCsiIgnore,
        kDcsEntry,
        kDcsParam,
        kDcsIntermediate,
        kDcsPassthrough,
        kDcsIgnore,
        kOscString,
        kApcString,
        kSosPmString,
    };
    State state() const { return state_; }

  private:
    // Takes the ground state's input from p: text, controls and whole CSI
    // sequences; returns where it stops, at the end or where the state
    // machine must go on (an unfinished sequence, a byte of one).
    const uint8_t* ground_run(const uint8_t* p, const uint8_t* end);
    // Reads the CSI sequence whose bytes after ESC [ start at p into seq_,
    // as the state machine would, when it is whole there and has no
    // intermediate or control inside, and returns where it ends; else
    // returns nullptr.
    const uint8_t* csi_whole(const uint8_t* p, const uint8_t* end);
    void ground_utf8(uint8_t b);
    void step(uint8_t b);
    void clear_seq();
    void collect(uint8_t b);
    void param_byte(uint8_t b);
    // Takes the run of parameter bytes (digits, ';' and ':') at p into the
    // sequence; returns where the run ends.
    const uint8_t* csi_params(const uint8_t* p, const uint8_t* end);
    void execute_or_ignore(uint8_t b);
    void string_put(uint8_t b);
    void end_string(bool bel = false);
    void enter(State s);

    ParserHandler& handler_;
    State state_ = State::kGround;
    Sequence seq_;
    bool param_started_ = false;
    bool param_overflow_ = false;
    std::string str_;
    bool str_overflow_ = false;
    bool string_bel_ = false;
    size_t max_string_ = 1 << 20;
    // UTF-8 decoder
    uint32_t cp_ = 0;
    uint8_t need_ = 0;
    uint8_t lo_ = 0x80;
    uint8_t hi_ = 0xBF;

    friend class SnapshotCodec;
};

}  // namespace dera::vt

// Arbitrary bytes as a snapshot. The first byte chooses how: even, the rest is
// decoded as it is; odd, the rest gets a valid length and checksum first, so
// that mutations reach the body behind the checksum. A snapshot that decodes
// gives a terminal that must take more output, print, compress, resize, and
// snapshot again into bytes that decode. The snapshot's screens are decoded alone
// too.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "vt/ghostty_vt.h"
#include "vt/snapshot.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void patch_length_and_checksum(std::vector<uint8_t>& b) {
    if (b.size() < dera::vt::kSnapshotHeaderBytes) return;
    std::span<const uint8_t> body(b.data() + dera::vt::kSnapshotHeaderBytes,
                                  b.size() - dera::vt::kSnapshotHeaderBytes);
    uint64_t len = body.size();
    uint64_t sum = dera::vt::checksum64(body);
    for (int i = 0; i < 8; i++) {
        b[16 + size_t(i)] = uint8_t(len >> (8 * i));
        b[24 + size_t(i)] = uint8_t(sum >> (8 * i));
    }
}

GhosttyTerminal decode(const uint8_t* data, size_t len) {
    GhosttySnapshotDecoder d = nullptr;
    if (ghostty_snapshot_decoder_new_buf(nullptr, &d, data, len) != GHOSTTY_SUCCESS) {
        check(d == nullptr);
        return nullptr;
    }
    GhosttyTerminal t = nullptr;
    GhosttyResult rc = ghostty_snapshot_decoder_decode(d, &t);
    ghostty_snapshot_decoder_free(d);
    check((rc == GHOSTTY_SUCCESS) == (t != nullptr));
    return t;
}

void exercise(GhosttyTerminal t) {
    constexpr std::string_view kMore =
        "text\xcc\x81\t\x1b[3b\x1b[6n\x1b[?2004$p\x1bP$qm\x1b\\\x1b]4;1;?\x07\x1b[?u"
        "\x1b]8;;x\x1b\\L\x1b[?1049l\r\n\x1b"
        "8\x1b[10;300Hwrap\x1b[23t\x1b[?1049hA";
    ghostty_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(kMore.data()), kMore.size());
    GhosttyFormatter f = nullptr;
    if (ghostty_formatter_terminal_new(nullptr, &f, t) == GHOSTTY_SUCCESS) {
        uint8_t* text = nullptr;
        size_t n = 0;
        if (ghostty_formatter_format_alloc(f, nullptr, &text, &n) == GHOSTTY_SUCCESS)
            ghostty_free(nullptr, text, n);
        ghostty_formatter_free(f);
    }
    GhosttyTerminalCompressionResult r = GHOSTTY_TERMINAL_COMPRESSION_PENDING;
    for (int i = 0; i < 64 && r == GHOSTTY_TERMINAL_COMPRESSION_PENDING; i++)
        check(ghostty_terminal_compress_step(t, GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL, &r) ==
              GHOSTTY_SUCCESS);
    ghostty_terminal_resize(t, 7, 3, 0, 0);
    uint8_t* snap = nullptr;
    size_t len = 0;
    check(ghostty_snapshot_encode_alloc(t, nullptr, &snap, &len) == GHOSTTY_SUCCESS);
    GhosttyTerminal again = decode(snap, len);
    check(again != nullptr);
    ghostty_terminal_free(again);
    ghostty_free(nullptr, snap, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (data[0] & 1) patch_length_and_checksum(bytes);
    GhosttyTerminal t = decode(bytes.data(), bytes.size());
    // The screens alone (what a client draws first) are checked as the whole is, less
    // the history pages: they decode whenever the whole does, and what they give
    // must work as well.
    GhosttyTerminal screens = dera::vt::decode_snapshot_screens(bytes);
    check(t == nullptr || screens != nullptr);
    if (screens) {
        exercise(screens);
        ghostty_terminal_free(screens);
    }
    if (!t) return 0;
    exercise(t);
    ghostty_terminal_free(t);
    return 0;
}

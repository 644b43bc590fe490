// Snapshots: a terminal's whole state as bytes and back. The format is ours:
//
//   offset  size  field
//   0       8     magic "DERAVTSN"
//   8       4     format version (kSnapshotVersion), little-endian
//   12      4     zero
//   16      8     length of the body
//   24      8     checksum of the body (checksum64)
//   32      ...   body (see snapshot.cpp)
//
// The body holds both screens with their history (pages in packed form),
// cursors and saved cursors, modes and their defaults, charsets, tab stops,
// margins, pens, title and its stack, working directory, colours and
// palettes, kitty keyboard stacks, hyperlinks and the parser's unfinished
// sequence. Callbacks, USERDATA, the scrollback budget and the continuation
// limit are not part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vt/byte_io.h"
#include "vt/ghostty_vt.h"

namespace dera::vt {

class Emulator;

inline constexpr uint32_t kSnapshotVersion = 1;
inline constexpr size_t kSnapshotHeaderBytes = 32;
// Largest screen a snapshot may describe, in cells.
inline constexpr uint64_t kSnapshotMaxCells = uint64_t(1) << 22;

// A fast 64-bit checksum (four multiply-rotate lanes) that catches damaged
// bytes; it is no defence against deliberate forgery.
uint64_t checksum64(std::span<const uint8_t> bytes);

class SnapshotCodec {
  public:
    // The whole state of `t`, in a buffer the caller may take over
    // (MallocBytes::release). Throws only std::bad_alloc.
    static MallocBytes encode(const Emulator& t);

    // Checks magic, version, length and checksum and gives the terminal size
    // the snapshot holds. False for anything else.
    static bool check(std::span<const uint8_t> bytes, uint16_t* cols, uint16_t* rows);

    // Fills `t`, a fresh terminal of the size check() gave, from a checked
    // snapshot. False when the body is damaged or describes an impossible
    // state; `t` must then be thrown away. Throws only std::bad_alloc.
    static bool decode(std::span<const uint8_t> bytes, Emulator& t);

    // The same without the history: its pages are stepped over, neither unpacked
    // (so not checked either) nor kept. The screens, cursors, modes and the rest
    // are as decode() gives them: what a client draws while it has yet to decode
    // the whole snapshot.
    static bool decode_screens(std::span<const uint8_t> bytes, Emulator& t);

  private:
    static size_t size_estimate(const Emulator& t);
    class Writer;
    class Reader;
};

// A terminal, as ghostty_snapshot_decoder_decode makes one (free it with
// ghostty_terminal_free), holding what SnapshotCodec::decode_screens gives: a
// client draws its screen from it first. nullptr when the bytes do not check or
// do not decode.
GhosttyTerminal decode_snapshot_screens(std::span<const uint8_t> bytes);

}  // namespace dera::vt

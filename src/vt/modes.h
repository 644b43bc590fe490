// The modes a program sets with SM/RM (ANSI) and DECSET/DECRST (DEC
// private), by number.
#pragma once

#include <cstdint>

namespace dera::vt {

// DEC private modes the emulator knows. Any other number may still be set
// and read back; DECRQM reports it as unknown.
enum class DecMode : uint16_t {
    kCursorKeys = 1,    // DECCKM
    kColumns132 = 3,    // DECCOLM
    kReverseVideo = 5,  // DECSCNM
    kOrigin = 6,        // DECOM
    kAutowrap = 7,      // DECAWM
    kMouseX10 = 9,
    kCursorBlink = 12,
    kCursorVisible = 25,    // DECTCEM
    kAllowColumns132 = 40,  // lets DECCOLM act; not reported by DECRQM
    kReverseWrap = 45,
    kAlternateScreen = 47,
    kKeypad = 66,            // DECNKM
    kBackarrowKey = 67,      // DECBKM
    kLeftRightMargins = 69,  // DECLRMM
    kMouseNormal = 1000,
    kMouseHighlight = 1001,
    kMouseButton = 1002,
    kMouseAny = 1003,
    kFocusEvents = 1004,
    kMouseUtf8 = 1005,
    kMouseSgr = 1006,
    kAlternateScroll = 1007,
    kMouseUrxvt = 1015,
    kMouseSgrPixels = 1016,
    kNumLockModifier = 1035,
    kMetaSendsEscape = 1036,
    kAltSendsEscape = 1039,
    kAlternateScreenClear = 1047,
    kSaveCursor = 1048,
    kAlternateScreenSaveCursor = 1049,
    kBracketedPaste = 2004,
    kSynchronizedOutput = 2026,
    kGraphemeClustering = 2027,
    kColorSchemeReports = 2031,
    kInBandResize = 2048,
};

// ANSI modes.
enum class AnsiMode : uint16_t {
    kInsert = 4,    // IRM
    kNewline = 20,  // LNM
};

struct Modes {
    bool insert = false;   // IRM
    bool newline = false;  // LNM
};

}  // namespace dera::vt

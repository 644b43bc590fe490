// The codes an Error message carries: why the daemon refused or could not answer.
#pragma once

#include <cstdint>

namespace dera {

inline constexpr uint16_t kErrBadRequest = 1;      // not a request, or one that is malformed
inline constexpr uint16_t kErrNoSession = 2;       // no such session, or it has ended
inline constexpr uint16_t kErrCreateFailed = 3;    // a Create whose program could not start
inline constexpr uint16_t kErrProtocol = 4;        // the client speaks another protocol
inline constexpr uint16_t kErrInputRefused = 5;    // a session not reading its input
inline constexpr uint16_t kErrUpgradeRefused = 6;  // an upgrade that cannot go ahead
inline constexpr uint16_t kErrSandboxed = 7;       // a sandboxed client of an unsandboxed daemon
inline constexpr uint16_t kErrNotepad = 8;         // past a notepad's limits

}  // namespace dera

#pragma once
#include <cstdint>
namespace dera {
// The protocol number that Hello and Welcome carry.
inline constexpr uint16_t kProtocolVersion = 0;
}  // namespace dera

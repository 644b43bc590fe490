// The monotonic clock that every deadline, idle time and activity time is measured on.
#pragma once

#include <chrono>

namespace dera {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

}  // namespace dera

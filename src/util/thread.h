// Named, detached threads with a fixed stack size: every thread of the daemon is one
// of these, and none is ever joined.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"

namespace dera {

inline constexpr size_t kStack64K = 64 * 1024;
inline constexpr size_t kStack128K = 128 * 1024;
inline constexpr size_t kStack256K = 256 * 1024;

// Starts `body` on a new detached thread named `name` (the kernel keeps the first 15
// bytes) with a stack of `stack_size` bytes. Sanitizer builds give every thread a
// larger stack, since the instrumentation needs room of its own. The body must not
// let an exception escape. Fails with the OS error of pthread_create.
Result<void> spawn_detached(std::string name, size_t stack_size, std::function<void()> body);

}  // namespace dera

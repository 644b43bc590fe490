// Named, detached threads with a fixed stack size: every thread of the daemon is one
// of these, and none is ever joined.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace dera {

inline constexpr size_t kStack64K = 64 * 1024;
inline constexpr size_t kStack128K = 128 * 1024;
inline constexpr size_t kStack256K = 256 * 1024;

namespace detail {

// A thread's body with its captures, owned by the thread once it starts.
struct ThreadBody {
    virtual ~ThreadBody() = default;
    virtual void run() = 0;
};

template <typename F>
struct ThreadBodyOf final : ThreadBody {
    explicit ThreadBodyOf(F f) : body(std::move(f)) {}
    void run() override { body(); }
    F body;
};

Result<void> spawn_thread(std::string name, size_t stack_size, std::unique_ptr<ThreadBody> body);

}  // namespace detail

// Starts `body` on a new detached thread named `name` (the kernel keeps the first 15
// bytes) with a stack of `stack_size` bytes. Sanitizer builds give every thread a
// larger stack, since the instrumentation needs room of its own. The body may be
// move-only (a lambda holding a UniqueFd, say): the thread owns it and destroys it when
// the body returns; a thread that cannot be started destroys it here. The body must not
// let an exception escape. Fails with the OS error of pthread_create.
template <typename F>
requires std::invocable < std::decay_t<F>
& > &&std::move_constructible<std::decay_t<F>> Result<void> spawn_detached(std::string name,
                                                                           size_t stack_size,
                                                                           F&& body) {
    return detail::spawn_thread(
        std::move(name), stack_size,
        std::make_unique<detail::ThreadBodyOf<std::decay_t<F>>>(std::forward<F>(body)));
}

}  // namespace dera

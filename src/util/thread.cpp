/*
 * Starts detached, named pthreads. spawn_thread packs the name and body into a heap ThreadStart
 * and sets the stack size and detached state on attributes that AttrGuard always destroys. On
 * success, ownership of the ThreadStart passes to thread_main. On failure it stays with the
 * caller's unique_ptr, which frees it.
 */
#include "util/thread.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace dera {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds multiply every requested stack size by this factor; other builds use 1.
constexpr size_t kSanitizerStackFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kSanitizerStackFactor = 8;
#else
constexpr size_t kSanitizerStackFactor = 1;
#endif
#else
constexpr size_t kSanitizerStackFactor = 1;
#endif

constexpr size_t kThreadNameMax = 15;

struct ThreadStart {
    std::string name;
    std::unique_ptr<detail::ThreadBody> body;
};

// Taking ownership on entry means the name and body are freed when run returns.
void* thread_main(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    pthread_setname_np(pthread_self(), start->name.c_str());
    start->body->run();
    return nullptr;
}

// Releases the attributes however the start goes.
struct AttrGuard {
    pthread_attr_t attr;
    ~AttrGuard() { pthread_attr_destroy(&attr); }
};

}  // namespace

namespace detail {

Result<void> spawn_thread(std::string name, size_t stack_size, std::unique_ptr<ThreadBody> body) {
    // Fifteen bytes plus the terminating NUL is the kernel's thread-name limit; a longer name
    // would make pthread_setname_np fail.
    if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});

    AttrGuard guard{};
    if (int rc = pthread_attr_init(&guard.attr); rc != 0) return Error::os(rc);
    // For example, 64 KiB becomes 512 KiB in a sanitizer build. Any result below PTHREAD_STACK_MIN
    // is raised to that minimum.
    const size_t stack = std::max<size_t>(stack_size * kSanitizerStackFactor, PTHREAD_STACK_MIN);
    if (int rc = pthread_attr_setstacksize(&guard.attr, stack); rc != 0) return Error::os(rc);
    if (int rc = pthread_attr_setdetachstate(&guard.attr, PTHREAD_CREATE_DETACHED); rc != 0) {
        return Error::os(rc);
    }
    pthread_t thread;
    // The pointer is released only after pthread_create succeeds. On failure, start still owns the
    // body and destroys it on return.
    if (int rc = pthread_create(&thread, &guard.attr, thread_main, start.get()); rc != 0) {
        return Error::os(rc);
    }
    start.release();  // the thread owns it now
    return {};
}

}  // namespace detail

}  // namespace dera

// Whether a thread of this process is asleep waiting for a lock: the test that needs a
// thread to be blocked before it goes on waits for that event, not for a while.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace dera::test_support {

// The calling thread's id, as /proc/self/task names it.
inline pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether thread `tid` of this process sleeps in a futex wait on a word of the `size`
// bytes at `object`: a pthread mutex (whose word is its first) or condition variable.
inline bool sleeps_on(pid_t tid, const void* object, size_t size = 1) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    std::string first_argument;
    if (!(file >> number >> first_argument)) return false;  // "running", or no such thread
    if (number != std::to_string(SYS_futex)) return false;
    const uintptr_t word = std::stoull(first_argument, nullptr, 16);
    const auto start = reinterpret_cast<uintptr_t>(object);
    return word >= start && word < start + size;
}

// Waits until thread `tid` sleeps on the object, or `patience` has passed (false).
inline bool wait_until_sleeping_on(pid_t tid, const void* object, size_t size = 1,
                                   std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!sleeps_on(tid, object, size)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace dera::test_support

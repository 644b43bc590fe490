// Whether a thread of this process is asleep waiting for a lock: the test that needs a
// thread to be blocked before it goes on waits for that event, not for a while.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace dera::test_support {

// The calling thread's id, as /proc/self/task names it.
inline pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether thread `tid` of this process sleeps in a futex wait on `word`: the futex word
// of a mutex (for a pthread mutex, its address) or of a condition variable.
inline bool sleeps_on(pid_t tid, const void* word) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    std::string first_argument;
    if (!(file >> number >> first_argument)) return false;  // "running", or no such thread
    if (number != std::to_string(SYS_futex)) return false;
    return std::stoull(first_argument, nullptr, 16) == reinterpret_cast<uintptr_t>(word);
}

// Waits until thread `tid` sleeps on `word`, or `patience` has passed (false).
inline bool wait_until_sleeping_on(pid_t tid, const void* word,
                                   std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!sleeps_on(tid, word)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace dera::test_support

/*
 * Tests spawn_detached: the thread it starts carries the given name, cut to the kernel's limit,
 * and at least the asked-for stack. It also owns whatever the body captured by move. run_and_look
 * reads the name and stack from inside the thread and hands them back through a promise.
 */
#include "util/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "util/fd.h"

namespace dera {
namespace {

struct Seen {
    std::string name;
    size_t stack = 0;
};

// The caller waits up to 30 s for the body to report; a thread that never ran shows up as a
// timeout here.
Seen run_and_look(std::string name, size_t stack) {
    std::promise<Seen> seen;
    auto future = seen.get_future();
    auto started = spawn_detached(std::move(name), stack, [&seen] {
        Seen s;
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        s.name = buf;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            // The reported stack may be rounded up by the system, hence EXPECT_GE rather than
            // EXPECT_EQ below.
            pthread_attr_getstacksize(&attr, &s.stack);
            pthread_attr_destroy(&attr);
        }
        seen.set_value(s);
    });
    EXPECT_TRUE(started.ok());
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

TEST(SpawnDetached, NamesTheThreadAndGivesItTheStack) {
    const Seen seen = run_and_look("dera-s17", kStack256K);
    EXPECT_EQ(seen.name, "dera-s17");
    EXPECT_GE(seen.stack, kStack256K);
}

TEST(SpawnDetached, LongNamesAreCutToWhatTheKernelKeeps) {
    const Seen seen = run_and_look("dera-c123456789012w", kStack64K);
    // Linux keeps 15 bytes of a thread name plus its NUL: "dera-c123456789" is those first 15.
    EXPECT_EQ(seen.name, "dera-c123456789");
}

TEST(SpawnDetached, AMoveOnlyBodyOwnsItsDescriptor) {
    // The thread gets the write end itself, not its number: once the body has returned,
    // the descriptor is closed and the reader sees the end after the body's byte.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto started = spawn_detached("dera-test", kStack64K,
                                  [fd = std::move(write_end)] { (void)::write(fd.get(), "x", 1); });
    ASSERT_TRUE(started.ok());
    // The descriptor moved into the lambda, so the test's own UniqueFd is left empty.
    EXPECT_FALSE(write_end.valid());
    std::string got;
    char buf[16];
    ssize_t n;
    // read returns 0 only after every write end is closed, and the test holds none, so the loop
    // ends once the body's copy is released.
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "x");
}

}  // namespace
}  // namespace dera

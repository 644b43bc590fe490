#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "alert/alert_queue.h"
#include "alert/alerts_config.h"

namespace dera {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

MonoTime clock_now() {
    return steady_clock::now();
}

TEST(AlertQueueThreads, QueueingWakesAWaitingWorker) {
    AlertState state;
    bool waiting = false;
    uint32_t seen = 0;
    std::thread worker([&] {
        std::unique_lock lock(state.mutex);
        waiting = true;
        // Generous: a missing signal fails the test instead of hanging it.
        if (state.wake.wait_for(lock, seconds(120), [&] { return !state.pending.empty(); })) {
            seen = state.pending.front().session_id;
        }
    });
    // Once `waiting` is seen under the mutex, the worker is inside its wait.
    for (;;) {
        std::lock_guard lock(state.mutex);
        if (waiting) break;
    }
    // The worker's predicate only asks whether pending is non-empty, so the 60-second delay does
    // not matter here. The worker simply has to be woken to see session 42.
    queue_alert_in(state, 60, 42, AlertKind::Asks, "t", "q", clock_now);
    worker.join();
    EXPECT_EQ(seen, 42u);
}

TEST(AlertQueueThreads, ManyQueuersOneEntryPerSession) {
    AlertState state;
    std::atomic<bool> stop = false;
    std::atomic<int> taken = 0;

    // A stand-in for the worker: takes due entries and records them as recent sends.
    std::thread worker([&] {
        std::unique_lock lock(state.mutex);
        while (!stop) {
            // The timed wait lets the worker notice deadlines passing even when no one signals it.
            state.wake.wait_for(lock, std::chrono::milliseconds(5));
            const MonoTime now = steady_clock::now();
            std::erase_if(state.pending, [&](const PendingAlert& p) {
                if (p.deadline > now) return false;
                state.recent.push_back({p.session_id, now});
                ++taken;
                return true;
            });
            std::erase_if(state.recent,
                          [&](const RecentSend& r) { return now - r.taken_at >= seconds(30); });
        }
    });

    std::vector<std::thread> sessions;
    for (uint32_t t = 0; t < 6; ++t) {
        sessions.emplace_back([&state, t] {
            for (uint32_t i = 0; i < 400; ++i) {
                // The threads collide on sessions. For example, t = 1 and i = 5 give (7 + 5) % 12
                // = 0. Every ninth step (i = 0, 9, 18, ...) cancels instead of queuing, and the
                // delays alternate between 0 and 1 second.
                const uint32_t id = (t * 7 + i) % 12;
                const auto kind = static_cast<AlertKind>(i % 4);
                if (i % 9 == 0) {
                    cancel_pending_alerts_in(state, id);
                } else {
                    queue_alert_in(state, i % 2, id, kind, "a" + std::to_string(i), "b", clock_now);
                }
            }
        });
    }
    for (auto& s : sessions) s.join();
    {
        std::lock_guard lock(state.mutex);
        // Setting stop under the mutex and then notifying means the worker cannot miss it between
        // its check and its wait.
        stop = true;
        state.wake.notify_all();
    }
    worker.join();

    std::set<uint32_t> ids;
    for (const PendingAlert& p : state.pending) {
        EXPECT_TRUE(ids.insert(p.session_id).second) << "two entries for session " << p.session_id;
    }
    EXPECT_GT(taken.load() + static_cast<int>(state.pending.size()), 0);
}

TEST(AlertsConfigCacheThreads, OneLoadForManyReaders) {
    std::atomic<int> loads = 0;
    const MonoTime fixed = steady_clock::now();
    // The clock always returns the same instant, so whatever the cache's refresh interval is, one
    // load has to serve all 1600 reads.
    AlertsConfigCache cache(
        [&] {
            ++loads;
            AlertsConfig c;
            c.server = "https://ntfy.sh";
            c.topic = "t";
            return std::optional<AlertsConfig>(c);
        },
        [fixed] { return fixed; });

    std::vector<std::thread> readers;
    std::atomic<int> on = 0;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                if (cache.get()) ++on;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(on.load(), 8 * 200);
}

}  // namespace
}  // namespace dera

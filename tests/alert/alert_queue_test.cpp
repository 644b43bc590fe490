/*
 * Tests queue_alert_in and cancel_pending_alerts_in on a private AlertState at fixed instants.
 * Queue wraps the state and passes a clock that returns the given instant, so every expected
 * deadline can be worked out exactly. The cases cover how a session's second alert merges into its
 * pending entry, the order of entries across sessions, a 30-second floor after a recent send, very
 * large delays, and how cancelling affects only one session's pending entries.
 */
#include "alert/alert_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dera {
namespace {

using std::chrono::seconds;

// T0 is the fixed instant that every case counts from.
const MonoTime T0{seconds(10'000)};

// A queue of its own, queued into at explicit instants.
struct Queue {
    AlertState state;

    void add(MonoTime now, uint64_t delay, uint32_t id, AlertKind kind, std::string a = "",
             std::string b = "") {
        // The lambda returns `now`, so the entry's deadline depends only on `now`, the delay and
        // the state.
        queue_alert_in(state, delay, id, kind, std::move(a), std::move(b), [now] { return now; });
    }
    const PendingAlert& only() {
        // Expects exactly one entry. vector::at throws if the queue is empty, so it never reads
        // past the end.
        EXPECT_EQ(state.pending.size(), 1u);
        return state.pending.at(0);
    }
};

TEST(AlertKind, NamesAndOrder) {
    EXPECT_EQ(alert_kind_name(AlertKind::Finished), "Finished");
    EXPECT_EQ(alert_kind_name(AlertKind::Done), "Done");
    EXPECT_EQ(alert_kind_name(AlertKind::Failed), "Failed");
    EXPECT_EQ(alert_kind_name(AlertKind::Asks), "Asks");
    // The numeric order matters to merging: as the SessionsQueueInOrder test shows, a lower kind
    // does not replace a higher one.
    EXPECT_EQ(static_cast<int>(AlertKind::Finished), 0);
    EXPECT_EQ(static_cast<int>(AlertKind::Asks), 3);
}

TEST(QueueAlert, NewEntryWaitsTheDelay) {
    Queue q;
    q.add(T0, 60, 7, AlertKind::Asks, "Claude", "Allow edit?");
    const PendingAlert& e = q.only();
    EXPECT_EQ(e.deadline, T0 + seconds(60));
    EXPECT_EQ(e.session_id, 7u);
    EXPECT_EQ(e.kind, AlertKind::Asks);
    EXPECT_EQ(e.text_a, "Claude");
    EXPECT_EQ(e.text_b, "Allow edit?");
    EXPECT_FALSE(e.done_merged);

    Queue zero;
    zero.add(T0, 0, 1, AlertKind::Done);
    // Even with no delay, a lone Done entry is marked done_merged. The deadline is exactly the
    // queuing instant.
    EXPECT_EQ(zero.only().deadline, T0);
    EXPECT_TRUE(zero.only().done_merged);
}

TEST(QueueAlert, SecondAlertKeepsTheFirstDeadline) {
    Queue q;
    q.add(T0, 60, 7, AlertKind::Asks, "first", "one");
    // Queued 50 s later, the second alert would be due at T0 + 110 s on its own. It keeps T0 + 60
    // s but takes the newer texts.
    q.add(T0 + seconds(50), 60, 7, AlertKind::Asks, "second", "two");
    const PendingAlert& e = q.only();
    EXPECT_EQ(e.deadline, T0 + seconds(60));
    EXPECT_EQ(e.text_a, "second");
    EXPECT_EQ(e.text_b, "two");
}

TEST(QueueAlert, MergeRules) {
    struct Step {
        AlertKind kind;
        const char* a;
        const char* b;
    };
    struct Case {
        const char* name;
        Step first, second;
        AlertKind kind;
        const char* a;
        const char* b;
        bool done_merged;
    };
    using K = AlertKind;
    // Each row pins one pairing. For example, a bell (Asks with empty texts) after Finished turns
    // the kind into Asks but keeps Finished's texts. Done never replaces another kind; it only
    // sets done_merged. In every case the deadline stays at the first alert's T0 + 60 s.
    const Case cases[] = {
        {"done into asks", {K::Asks, "t", "q"}, {K::Done, "", ""}, K::Asks, "t", "q", true},
        {"asks into done", {K::Done, "", ""}, {K::Asks, "t", "q"}, K::Asks, "t", "q", true},
        {"bell into finished",
         {K::Finished, "make", "After 2m 0s"},
         {K::Asks, "", ""},
         K::Asks,
         "make",
         "After 2m 0s",
         false},
        {"finished into failed",
         {K::Failed, "", ""},
         {K::Finished, "make", "After 3s"},
         K::Failed,
         "",
         "",
         false},
        {"failed into finished",
         {K::Finished, "make", "After 3s"},
         {K::Failed, "", ""},
         K::Failed,
         "",
         "",
         false},
        {"bell into asks", {K::Asks, "t", "q"}, {K::Asks, "", ""}, K::Asks, "t", "q", false},
        {"title only into asks",
         {K::Asks, "t", "q"},
         {K::Asks, "t2", ""},
         K::Asks,
         "t2",
         "",
         false},
        {"body only into asks", {K::Asks, "t", "q"}, {K::Asks, "", "q2"}, K::Asks, "", "q2", false},
        {"done into done", {K::Done, "", ""}, {K::Done, "", ""}, K::Done, "", "", true},
        {"done into failed", {K::Failed, "", ""}, {K::Done, "", ""}, K::Failed, "", "", true},
        {"finished into finished",
         {K::Finished, "a", "After 1s"},
         {K::Finished, "b", "After 2s"},
         K::Finished,
         "b",
         "After 2s",
         false},
    };
    for (const auto& c : cases) {
        Queue q;
        q.add(T0, 60, 3, c.first.kind, c.first.a, c.first.b);
        q.add(T0 + seconds(5), 60, 3, c.second.kind, c.second.a, c.second.b);
        const PendingAlert& e = q.only();
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.text_a, c.a) << c.name;
        EXPECT_EQ(e.text_b, c.b) << c.name;
        EXPECT_EQ(e.done_merged, c.done_merged) << c.name;
        EXPECT_EQ(e.deadline, T0 + seconds(60)) << c.name;
    }
}

TEST(QueueAlert, DoneStaysMergedThroughLaterKinds) {
    Queue q;
    q.add(T0, 60, 3, AlertKind::Asks, "t", "q");
    // Once Done has merged in, a later Asks replaces the texts but does not clear the flag.
    q.add(T0, 60, 3, AlertKind::Done);
    q.add(T0, 60, 3, AlertKind::Asks, "t2", "q2");
    EXPECT_TRUE(q.only().done_merged);
    EXPECT_EQ(q.only().text_a, "t2");
}

TEST(QueueAlert, SessionsQueueInOrder) {
    Queue q;
    q.add(T0, 60, 5, AlertKind::Asks);
    q.add(T0 + seconds(1), 60, 2, AlertKind::Done);
    q.add(T0 + seconds(2), 60, 5, AlertKind::Failed);
    q.add(T0 + seconds(3), 10, 9, AlertKind::Finished, "x", "After 5s");
    // Entries stay in first-queued order, not deadline order. Session 9 is due first, at T0 + 3 +
    // 10 = T0 + 13 s, yet it comes last. Session 5's Failed alert merged into its first entry
    // instead of adding a new one.
    ASSERT_EQ(q.state.pending.size(), 3u);
    EXPECT_EQ(q.state.pending[0].session_id, 5u);
    EXPECT_EQ(q.state.pending[0].kind, AlertKind::Asks);  // Failed is lower than Asks
    EXPECT_EQ(q.state.pending[1].session_id, 2u);
    EXPECT_EQ(q.state.pending[1].deadline, T0 + seconds(61));
    EXPECT_EQ(q.state.pending[2].session_id, 9u);
    EXPECT_EQ(q.state.pending[2].deadline, T0 + seconds(13));
}

TEST(QueueAlert, SpacedThirtySecondsAfterTheLastTaken) {
    struct Case {
        uint64_t delay;
        MonoTime want;
    };
    const Case cases[] = {
        {0, T0 + seconds(30)},  {20, T0 + seconds(30)}, {25, T0 + seconds(30)},
        {26, T0 + seconds(31)}, {60, T0 + seconds(65)},
    };
    for (const auto& c : cases) {
        Queue q;
        q.state.recent.push_back({4, T0});  // the worker took session 4's alert at T0
        q.state.recent.push_back({8, T0 + seconds(3)});
        q.add(T0 + seconds(5), c.delay, 4, AlertKind::Asks);
        q.add(T0 + seconds(5), c.delay, 6, AlertKind::Asks);  // no recent send: no floor
        ASSERT_EQ(q.state.pending.size(), 2u);
        EXPECT_EQ(q.state.pending[0].deadline, c.want) << c.delay;
        EXPECT_EQ(q.state.pending[1].deadline, T0 + seconds(5) + seconds(c.delay)) << c.delay;
    }
}

TEST(QueueAlert, HugeDelaysStayInsideTheClock) {
    Queue q;
    // A delay of UINT64_MAX or 2^62 seconds is expected to give a very distant deadline, not one
    // that wraps around to the past. Queuing close to MonoTime::max() is expected to stop at
    // max().
    q.add(T0, UINT64_MAX, 1, AlertKind::Asks);
    q.add(T0, uint64_t{1} << 62, 2, AlertKind::Asks);
    q.add(MonoTime::max() - seconds(10), 60, 3, AlertKind::Asks);
    ASSERT_EQ(q.state.pending.size(), 3u);
    // Far away, and later than any delay a person would set.
    EXPECT_GT(q.state.pending[0].deadline, T0 + std::chrono::hours(24 * 365 * 50));
    EXPECT_GT(q.state.pending[1].deadline, T0 + std::chrono::hours(24 * 365 * 50));
    EXPECT_EQ(q.state.pending[2].deadline, MonoTime::max());
}

TEST(CancelPendingAlerts, RemovesOnlyThatSession) {
    Queue q;
    q.state.recent.push_back({2, T0});
    q.state.hour_start = T0;
    q.state.hour_count = 4;
    q.add(T0, 60, 1, AlertKind::Asks);
    q.add(T0, 60, 2, AlertKind::Done);
    q.add(T0, 60, 3, AlertKind::Failed);

    // Session 9 has no entry, so the call changes nothing.
    cancel_pending_alerts_in(q.state, 9);  // nothing pending for it: nothing changes
    ASSERT_EQ(q.state.pending.size(), 3u);

    cancel_pending_alerts_in(q.state, 2);
    ASSERT_EQ(q.state.pending.size(), 2u);
    EXPECT_EQ(q.state.pending[0].session_id, 1u);
    EXPECT_EQ(q.state.pending[1].session_id, 3u);
    // The worker's bookkeeping is left alone.
    ASSERT_EQ(q.state.recent.size(), 1u);
    EXPECT_EQ(q.state.hour_start, T0);
    EXPECT_EQ(q.state.hour_count, 4u);
}

TEST(CancelPendingAlerts, NextAlertStartsAfresh) {
    Queue q;
    q.add(T0, 60, 1, AlertKind::Done);
    cancel_pending_alerts_in(q.state, 1);
    EXPECT_TRUE(q.state.pending.empty());

    q.add(T0 + seconds(40), 60, 1, AlertKind::Finished, "make", "After 3m 0s");
    const PendingAlert& e = q.only();
    // Nothing from the cancelled entry carries over. The deadline is T0 + 40 + 60 = T0 + 100 s,
    // and done_merged is false.
    EXPECT_EQ(e.deadline, T0 + seconds(100));
    EXPECT_EQ(e.kind, AlertKind::Finished);
    EXPECT_FALSE(e.done_merged);
    EXPECT_EQ(e.text_a, "make");
}

}  // namespace
}  // namespace dera

// The pending-alert queue: what a session wants to tell the user waits here until its
// deadline, and is dropped when the user answers first by typing into the session or
// looking at it. The alert worker takes due entries off the queue and sends them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alerts_config.h"
#include "util/time.h"

namespace dera {

// Why a session wants the user. The numeric order decides merges: a higher kind wins.
enum class AlertKind : uint8_t {
    Finished = 0,  // a foreground command that ran long has ended
    Done = 1,      // a progress report ended after a long busy stretch
    Failed = 2,    // a progress report turned to error
    Asks = 3,      // a desktop notification, or a bell while busy
};

// "Finished", "Done", "Failed" or "Asks", as the worker's log lines name the kind.
std::string_view alert_kind_name(AlertKind kind);

// A session's one queued alert.
struct PendingAlert {
    // Finished: the program's name; Asks: the notification's title; else empty.
    std::string text_a;
    // Finished: "After {duration}"; Asks: the notification's body; else empty.
    std::string text_b;
    // The alert is due when the monotonic clock reaches this.
    MonoTime deadline;
    uint32_t session_id = 0;
    // A Done was merged into this entry at some time (as its first kind or later).
    bool done_merged = false;
    AlertKind kind = AlertKind::Finished;
};

// An alert the worker took off the queue in the last 30 s: a session's next alert is
// not due sooner than 30 s after it.
struct RecentSend {
    uint32_t session_id = 0;
    MonoTime taken_at;
};

// The queue and the worker's hourly window, under one mutex; `wake` is what the worker
// waits on and what queueing signals (with the mutex held). The mutex is a leaf: no
// other lock is taken while it is held.
struct AlertState {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<PendingAlert> pending;  // queue order, at most one entry per session
    std::vector<RecentSend> recent;     // in the order taken
    std::optional<MonoTime> hour_start;
    uint32_t hour_count = 0;
};

// Two alerts of a session are at least this far apart.
inline constexpr std::chrono::seconds kAlertSpacing{30};

// The process's queue, made on first use and never freed.
AlertState& alert_state();

// Queues an alert of the session, or merges it into the session's pending one, when
// alerts are on; due after the settings' delay and never sooner than 30 s after the
// session's last alert was taken. May be called with the session's mutex held: the
// settings cache's mutex and then the queue's are taken one after the other.
void queue_alert(uint32_t session_id, AlertKind kind, std::string text_a, std::string text_b);

// Drops the session's pending alert, if any (the user typed or looked).
void cancel_pending_alerts(uint32_t session_id);

// queue_alert on a given queue with the settings' delay and a clock that is read
// under the queue's mutex.
void queue_alert_in(AlertState& state, uint64_t delay_secs, uint32_t session_id, AlertKind kind,
                    std::string text_a, std::string text_b, const std::function<MonoTime()>& now);

// cancel_pending_alerts on a given queue.
void cancel_pending_alerts_in(AlertState& state, uint32_t session_id);

}  // namespace dera

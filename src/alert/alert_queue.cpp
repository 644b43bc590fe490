#include "alert/alert_queue.h"

#include <algorithm>

namespace dera {

namespace {

// The settings' delay is a 64-bit count of seconds; a deadline further away than this
// would lie past the end of the monotonic clock's range, so delays are cut to it.
constexpr std::chrono::seconds kMaxAlertDelay{100LL * 365 * 24 * 3600};

// now + delay, bounded so that it stays inside the clock's range.
MonoTime deadline_after(MonoTime now, uint64_t delay_secs) {
    const auto delay = delay_secs >= static_cast<uint64_t>(kMaxAlertDelay.count())
                           ? std::chrono::duration_cast<MonoTime::duration>(kMaxAlertDelay)
                           : std::chrono::duration_cast<MonoTime::duration>(
                                 std::chrono::seconds(static_cast<int64_t>(delay_secs)));
    if (now > MonoTime::max() - delay) return MonoTime::max();
    return now + delay;
}

// The earliest a new alert of the session may be due: 30 s after its last alert was
// taken off the queue, or none when it has no recent one.
std::optional<MonoTime> spacing_floor(const AlertState& state, uint32_t session_id) {
    std::optional<MonoTime> floor;
    for (const RecentSend& sent : state.recent) {
        if (sent.session_id != session_id) continue;
        const MonoTime after = sent.taken_at + kAlertSpacing;
        if (!floor || after > *floor) floor = after;
    }
    return floor;
}

// A second alert of a session folds into its pending one; the deadline stays.
void merge_alert(PendingAlert& entry, AlertKind kind, std::string text_a, std::string text_b) {
    entry.done_merged =
        entry.done_merged || kind == AlertKind::Done || entry.kind == AlertKind::Done;
    if (kind < entry.kind) return;
    entry.kind = kind;
    // A bell carries no texts: it keeps whatever the entry already says.
    if (kind == AlertKind::Asks && text_a.empty() && text_b.empty()) return;
    entry.text_a = std::move(text_a);
    entry.text_b = std::move(text_b);
}

}  // namespace

std::string_view alert_kind_name(AlertKind kind) {
    switch (kind) {
        case AlertKind::Finished:
            return "Finished";
        case AlertKind::Done:
            return "Done";
        case AlertKind::Failed:
            return "Failed";
        case AlertKind::Asks:
            return "Asks";
    }
    return "Finished";
}

AlertState& alert_state() {
    // Lives as long as the process: the detached worker waits on it until the end.
    static AlertState* const state = new AlertState;
    return *state;
}

void queue_alert(uint32_t session_id, AlertKind kind, std::string text_a, std::string text_b) {
    const std::optional<AlertsConfig> settings = cached_alerts_config();
    if (!settings) return;  // alerts are off: dropped without a trace
    queue_alert_in(alert_state(), settings->delay_secs, session_id, kind, std::move(text_a),
                   std::move(text_b), [] { return MonoClock::now(); });
}

void cancel_pending_alerts(uint32_t session_id) {
    cancel_pending_alerts_in(alert_state(), session_id);
}

void queue_alert_in(AlertState& state, uint64_t delay_secs, uint32_t session_id, AlertKind kind,
                    std::string text_a, std::string text_b, const std::function<MonoTime()>& now) {
    std::lock_guard lock(state.mutex);
    const std::optional<MonoTime> floor = spacing_floor(state, session_id);
    MonoTime deadline = deadline_after(now(), delay_secs);
    if (floor && *floor > deadline) deadline = *floor;

    const auto entry =
        std::find_if(state.pending.begin(), state.pending.end(),
                     [&](const PendingAlert& p) { return p.session_id == session_id; });
    if (entry != state.pending.end()) {
        merge_alert(*entry, kind, std::move(text_a), std::move(text_b));
    } else {
        state.pending.push_back(PendingAlert{std::move(text_a), std::move(text_b), deadline,
                                             session_id, kind == AlertKind::Done, kind});
    }
    state.wake.notify_one();
}

void cancel_pending_alerts_in(AlertState& state, uint32_t session_id) {
    std::lock_guard lock(state.mutex);
    std::erase_if(state.pending, [&](const PendingAlert& p) { return p.session_id == session_id; });
}

}  // namespace dera

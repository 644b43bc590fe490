/*
 * Runs the alert thread. Each pass waits under the alert state's mutex until some pending alert is
 * due. It then takes the due alerts, recording them for spacing and applying the hourly cap, and
 * releases the lock to compose and send them. Sending reads the settings once per pass, asks
 * args.hook for each session's facts at the pass time, builds the notification and logs each
 * outcome. The settings, the sender and the logger come through AlertWorkerDeps.
 */
#include "alert/worker.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "alert/question.h"
#include "util/helpers.h"
#include "util/thread.h"
#include "util/unicode_class.h"
#include "util/white_space.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

void log_to_stderr(const std::string& line) {
    log_line("alerts: " + line);
}

// ASCII letters and digits are answered directly. Above 0x7F a character counts when it is
// Alphabetic or in one of utf8proc's number categories (decimal, letter or other number).
bool is_letter_or_digit(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c < 0x80) return false;
    if (is_unicode_alphabetic(c)) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded (adding 32 gives the lowercase letter), so any other byte must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::equal(a.begin(), a.end(), b.begin(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

std::string lower_hex(uint64_t value) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

// The first and last two of a notification's parts by kind: title, tag, priority, body.
struct Composed {
    std::string title;
    std::string_view tag;
    uint8_t priority = 3;
    std::optional<std::string> body;
};

Composed compose_by_kind(const PendingAlert& alert, const SessionFacts& facts, bool screen) {
    const std::string name = agent_display_name(facts.program);
    // Without the screen setting nothing is scraped and the asked text is dropped, so an Asks
    // alert then has no body.
    const std::optional<std::string> question =
        screen ? scrape_question(facts.screen) : std::nullopt;
    switch (alert.kind) {
        case AlertKind::Asks:
            // An Asks alert stays one unless no question was found and done_merged is set. The
            // scraped question wins over the trimmed text_b as the body.
            if (question || !alert.done_merged) {
                const std::string asked =
                    screen ? std::string(trim_white_space(alert.text_b)) : std::string();
                std::optional<std::string> body = question;
                if (!body && !asked.empty()) body = asked;
                return {name + " needs you", "bell", 4, std::move(body)};
            }
            [[fallthrough]];  // asked nothing on the screen, and a progress report ended
        case AlertKind::Done:
            return {name + " is done", "white_check_mark", 3,
                    title_detail(facts.title, facts.program, name)};
        case AlertKind::Failed:
            return {name + " failed", "x", 4, title_detail(facts.title, facts.program, name)};
        case AlertKind::Finished:
            break;
    }
    std::optional<std::string> body;
    // Finished alerts take their title from text_a and carry text_b as the body only when it is
    // not empty.
    if (!alert.text_b.empty()) body = alert.text_b;
    return {alert.text_a + " finished", "checkered_flag", 3, std::move(body)};
}

}  // namespace

AlertWorkerDeps AlertWorkerDeps::real() {
    AlertWorkerDeps deps;
    deps.settings = [] { return cached_alerts_config(); };
    // The lambda picks the two-argument overload, which uses kCurlDeadline.
    deps.send = [](const AlertsConfig& config, const AlertMessage& message) {
        return send_ntfy_alert(config, message);
    };
    deps.log = log_to_stderr;
    return deps;
}

// Must be called with the lock held on state.mutex; the wait releases it while asleep. The
// earliest deadline is recomputed after every wake, because alerts may have been added or the wake
// may be spurious. The loop returns only once one alert is due, and with nothing pending it sleeps
// kAlertIdleWait at a time.
void wait_for_due_alert(AlertState& state, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        const MonoTime now = Clock::now();
        std::optional<MonoTime> earliest;
        for (const PendingAlert& entry : state.pending) {
            if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
        }
        if (earliest && *earliest <= now) return;
        // A deadline far away (a huge delay) is looked at again within the hour.
        const MonoTime idle_until = now + kAlertIdleWait;
        state.wake.wait_until(lock, earliest ? std::min(*earliest, idle_until) : idle_until);
    }
}

TakenAlerts take_due_alerts(AlertState& state, MonoTime pass_time) {
    TakenAlerts taken;
    taken.pass_time = pass_time;
    std::vector<PendingAlert> later;
    // Due entries keep their pending order in kept, so when the cap cuts below, the earliest
    // queued are the ones sent.
    for (PendingAlert& entry : state.pending) {
        (entry.deadline <= pass_time ? taken.kept : later).push_back(std::move(entry));
    }
    state.pending = std::move(later);

    // Recent sends: taken alerts space their sessions' next ones, whatever becomes of
    // them below.
    std::erase_if(state.recent, [&](const RecentSend& sent) {
        return pass_time - sent.taken_at >= kAlertSpacing;
    });
    for (const PendingAlert& entry : taken.kept)
        state.recent.push_back({entry.session_id, pass_time});

    // The hourly cap.
    if (!state.hour_start || pass_time - *state.hour_start >= kAlertHour) {
        // A new window starts at a pass with no window, or once kAlertHour has passed since the
        // window's start; its count restarts at zero.
        state.hour_start = pass_time;
        state.hour_count = 0;
    }
    // With hour_count one below kAlertsPerHour and three alerts due, one is kept, surplus is 2 and
    // the count reaches the cap. The surplus entries are dropped, not put back in pending.
    const uint32_t remaining =
        state.hour_count >= kAlertsPerHour ? 0 : kAlertsPerHour - state.hour_count;
    const size_t let_through = std::min<size_t>(taken.kept.size(), remaining);
    state.hour_count += static_cast<uint32_t>(let_through);
    taken.surplus = taken.kept.size() - let_through;
    taken.kept.resize(let_through);
    return taken;
}

std::string where_text(std::string_view cwd, std::string_view home, std::string_view host) {
    std::string dir;
    if (cwd.empty()) {
        dir = "~";
    } else if (!home.empty() && cwd.starts_with(home) && cwd.size() == home.size()) {
        dir = "~";
    } else if (!home.empty() && cwd.starts_with(home) && cwd[home.size()] == '/') {
        dir = "~" + std::string(cwd.substr(home.size()));
    } else {
        dir = cwd;
    }
    return dir + " on " + std::string(host);
}

std::optional<std::string> title_detail(std::string_view title, std::string_view program,
                                        std::string_view name) {
    // Leading characters that are neither letters nor digits are dropped, spaces included, so "*
    // Fix tests" gives "Fix tests". A detail equal to the program or its display name, or one
    // holding '@', gives none.
    while (!title.empty()) {
        const Utf8Char c = utf8_front(title);
        if (is_letter_or_digit(c.code)) break;
        title.remove_prefix(c.len);
    }
    const std::string_view detail = trim_white_space(title);
    if (detail.empty() || equal_ignoring_ascii_case(detail, program) ||
        equal_ignoring_ascii_case(detail, name) || detail.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(detail);
}

AlertMessage compose_alert(const PendingAlert& alert, const SessionFacts& facts, bool screen,
                           const AlertWorkerArgs& args) {
    Composed composed = compose_by_kind(alert, facts, screen);
    const std::string where = where_text(facts.cwd, args.home, args.host);
    AlertMessage message;
    message.title = truncate_chars(composed.title, kAlertTitleChars);
    // With a body, the message is the cut body, a line feed and the place; without one, it is only
    // the place.
    message.message =
        composed.body ? truncate_chars(*composed.body, kAlertBodyChars) + "\n" + where : where;
    message.click = "rux://session?host=" + args.host + "&daemon=" + lower_hex(args.daemon_id) +
                    "&id=" + std::to_string(alert.session_id);
    message.tag = composed.tag;
    message.priority = composed.priority;
    return message;
}

void send_taken_alerts(const TakenAlerts& taken, const AlertWorkerArgs& args,
                       const AlertWorkerDeps& deps) {
    if (taken.surplus > 0) {
        deps.log(std::to_string(taken.surplus) + " over " + std::to_string(kAlertsPerHour) +
                 " this hour, not sent");
    }
    if (taken.kept.empty()) return;
    const std::optional<AlertsConfig> settings = deps.settings();
    if (!settings) return;  // alerts were turned off meanwhile
    for (const PendingAlert& alert : taken.kept) {
        // A session for which the hook gives no facts is skipped without a log line.
        const std::optional<SessionFacts> facts = args.hook(alert.session_id, taken.pass_time);
        if (!facts) continue;
        const AlertMessage message = compose_alert(alert, *facts, settings->screen, args);
        const Result<void> sent = deps.send(*settings, message);
        const std::string opening = "session " + std::to_string(alert.session_id) + ": " +
                                    std::string(alert_kind_name(alert.kind));
        deps.log(sent ? opening + ", sent" : opening + ", not sent: " + sent.error().text());
    }
}

void run_alert_pass(AlertState& state, const AlertWorkerArgs& args, const AlertWorkerDeps& deps) {
    TakenAlerts taken;
    {
        // The lock covers only the wait and the take. Composing and sending, which may block on
        // curl up to its deadline, run after it is released.
        std::unique_lock lock(state.mutex);
        wait_for_due_alert(state, lock);
        taken = take_due_alerts(state, Clock::now());
    }
    send_taken_alerts(taken, args, deps);
}

void run_alert_worker(AlertWorkerArgs args) {
    const AlertWorkerDeps deps = AlertWorkerDeps::real();
    for (;;) run_alert_pass(alert_state(), args, deps);
}

void alert_thread_main(AlertWorkerArgs args) {
    run_alert_worker(std::move(args));
}

Result<void> start_alert_worker(AlertWorkerArgs args) {
    // A detached thread with a 256K stack; the lambda is mutable so that args can be moved out of
    // its capture.
    return spawn_detached("dera-alerts", kStack256K, [args = std::move(args)]() mutable {
        alert_thread_main(std::move(args));
    });
}

}  // namespace dera

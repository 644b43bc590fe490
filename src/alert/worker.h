// The alert worker: the thread "dera-alerts" that turns due pending alerts into push
// notifications. It waits for a deadline, lets at most 30 alerts through an hour, asks
// the daemon for the session's facts through a hook, composes the notification by the
// alert's kind, sends it through curl and logs one line per alert.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alert_queue.h"
#include "alert/alerts_config.h"
#include "alert/ntfy.h"
#include "util/result.h"
#include "util/time.h"

namespace dera {

// What the daemon tells the worker about a session at the time of its alert.
struct SessionFacts {
    std::string screen;   // the visible screen as plain text
    std::string title;    // the published title
    std::string program;  // the published foreground program
    std::string cwd;      // the published working folder
};

// The daemon's hook: the facts of a session, or none when the alert is no longer
// wanted (the session is gone, has ended, is being looked at, or got input after
// `pass_time`, when the worker took the alert off the queue).
using AlertHook =
    std::function<std::optional<SessionFacts>(uint32_t session_id, MonoTime pass_time)>;

struct AlertWorkerArgs {
    std::string host;  // the host name, read once at start
    std::string home;  // $HOME when set and UTF-8, else empty
    AlertHook hook;
    uint64_t daemon_id = 0;
};

// At most this many alerts are let through an hour.
inline constexpr uint32_t kAlertsPerHour = 30;
inline constexpr std::chrono::seconds kAlertHour{3600};
// With nothing pending the worker still looks once an hour.
inline constexpr std::chrono::seconds kAlertIdleWait{3600};
// Cuts of the notification's texts, in characters.
inline constexpr size_t kAlertTitleChars = 200;
inline constexpr size_t kAlertBodyChars = 700;

// What the worker uses from outside; the defaults are the real ones, tests give their own.
struct AlertWorkerDeps {
    std::function<std::optional<AlertsConfig>()> settings;
    std::function<Result<void>(const AlertsConfig&, const AlertMessage&)> send;
    // Receives each log line without its "{t} alerts: " opening, after the send.
    std::function<void(const std::string& line)> log;

    static AlertWorkerDeps real();
};

// The due alerts of one pass that the hourly cap let through.
struct TakenAlerts {
    MonoTime pass_time;
    std::vector<PendingAlert> kept;
    size_t surplus = 0;  // due but over the hour's allowance: dropped
};

// Waits with the queue's mutex held until an entry is due.
void wait_for_due_alert(AlertState& state, std::unique_lock<std::mutex>& lock);

// Takes the entries due at `pass_time` off the queue (the others stay, in order),
// records them as recent sends and applies the hourly cap. The caller holds the
// queue's mutex.
TakenAlerts take_due_alerts(AlertState& state, MonoTime pass_time);

// "{dir} on {host}", the folder shortened to ~ when it lies in `home`.
std::string where_text(std::string_view cwd, std::string_view home, std::string_view host);

// What the title says beyond the program: the title from its first letter or digit,
// trimmed; none when that is empty, names the program, or holds an '@'.
std::optional<std::string> title_detail(std::string_view title, std::string_view program,
                                        std::string_view name);

// The notification for one alert.
AlertMessage compose_alert(const PendingAlert& alert, const SessionFacts& facts, bool screen,
                           const AlertWorkerArgs& args);

// Asks for the facts of each kept alert, sends it and logs the outcome; all dropped
// without a word when alerts are off.
void send_taken_alerts(const TakenAlerts& taken, const AlertWorkerArgs& args,
                       const AlertWorkerDeps& deps);

// One pass: wait, take, send.
void run_alert_pass(AlertState& state, const AlertWorkerArgs& args, const AlertWorkerDeps& deps);

// The body of "dera-alerts", on the process's queue; never returns.
[[noreturn]] void run_alert_worker(AlertWorkerArgs args);
void alert_thread_main(AlertWorkerArgs args);

// Starts "dera-alerts" (256 KiB stack).
Result<void> start_alert_worker(AlertWorkerArgs args);

}  // namespace dera

// Keep-awake: the thread "dera-awake" holds a Kestle host awake through its Tasks API
// while sessions are working (or while any exists, or never, as the stay-awake setting
// says): it registers the task "rux", renews it every minute while it is wanted, and
// deletes it when it no longer is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "awake/stay_awake.h"
#include "awake/tasks_api.h"
#include "util/result.h"
#include "util/time.h"

namespace dera {

// How many sessions the daemon has, and how many of them are working.
struct SessionCounts {
    size_t sessions = 0;
    size_t working = 0;
};

struct KeepAwakeArgs {
    // The Tasks API socket found when the daemon started; not looked up again.
    std::string socket_path;
    // Counts the daemon's sessions. Called with no lock held; it takes the session map
    // only to copy references, and each session's mutex only for its working test.
    std::function<SessionCounts()> count_sessions;
    // The daemon took over from an upgrade: the previous executable may have held the
    // task (see KeepAwake::may_hold).
    bool may_hold = false;
};

// A hold is renewed once it is this old.
inline constexpr std::chrono::seconds kHoldRenewAfter{60};
// The pause between passes, and its bounds when DERA_AWAKE_EVERY_MS sets it: a pass
// every few milliseconds would only spin, and a pause past the clock's range would
// overflow the wake-up time.
inline constexpr std::chrono::milliseconds kDefaultAwakePause{10'000};
inline constexpr std::chrono::milliseconds kMinAwakePause{100};
inline constexpr std::chrono::milliseconds kMaxAwakePause{24LL * 3600 * 1000};

// The pause that DERA_AWAKE_EVERY_MS (`value`, null when unset) asks for: a u64 decimal
// number of milliseconds with an optional '+', kept within the bounds above; 10 s when
// it is unset or anything else.
std::chrono::milliseconds awake_pass_pause(const char* value);

// Whether the setting wants a hold for these sessions.
bool hold_wanted(StayAwake setting, const SessionCounts& counts);

// The thread's state between passes: when the task was last registered with success
// (none while nothing is held) and the last error line logged.
class KeepAwake {
  public:
    // Receives each log line without its "{t} ruxd: " opening.
    using Log = std::function<void(const std::string& line)>;

    KeepAwake(std::string socket_path, Log log,
              std::chrono::milliseconds request_deadline = kTasksApiDeadline);

    // One pass: register or renew the task when it is wanted, release it when not.
    void pass(StayAwake setting, const SessionCounts& counts, MonoTime now);

    bool holding() const { return hold_.has_value(); }

    // The task may be registered already, by the executable this process was before an
    // upgrade, which handed over no hold: until a request settles it, a pass registers
    // the task when a hold is wanted and releases it when not.
    void may_hold() { unsure_ = true; }

  private:
    void hold(StayAwake setting, const SessionCounts& counts, MonoTime now);
    void release();
    // Logs an error line unless it is the one logged last.
    void report(std::string line);

    const std::string socket_path_;
    const Log log_;
    const std::chrono::milliseconds request_deadline_;
    std::optional<MonoTime> hold_;
    bool unsure_ = false;  // whether the task is held is not known
    std::optional<std::string> last_error_;
};

// The body of "dera-awake": a pass, then the pause, for ever.
[[noreturn]] void run_keep_awake(KeepAwakeArgs args);

// Starts "dera-awake" (128 KiB stack).
Result<void> start_keep_awake(KeepAwakeArgs args);

}  // namespace dera

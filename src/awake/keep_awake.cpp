/*
 * Runs the keep-awake loop. Each pass reads the stay-awake setting and counts the sessions.
 * KeepAwake then decides whether to register, renew or delete the host's wake task through the
 * Tasks API, and the loop sleeps a pause taken from DERA_AWAKE_EVERY_MS. KeepAwake keeps three
 * things between passes: the time of the last successful hold, an unsure flag for a task a
 * previous executable may have left, and the last error line, so a repeated failure is logged
 * once. hold and release change that state only after a request succeeds; on failure it stays as
 * it was, and the next pass tries again.
 */
#include "awake/keep_awake.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "util/helpers.h"
#include "util/settings_file.h"
#include "util/thread.h"
#include "util/utf8.h"

namespace dera {

namespace {

void log_to_stderr(const std::string& line) {
    log_line("ruxd: " + line);
}

// Phrases, for the log, why a hold starts. For Auto it names the working count with its plural: 1
// gives "1 session working" and 3 gives "3 sessions working".
std::string holding_reason(StayAwake setting, const SessionCounts& counts) {
    if (setting == StayAwake::Always) return "always, as Settings says";
    return std::to_string(counts.working) + (counts.working == 1 ? " session" : " sessions") +
           " working";
}

}  // namespace

// Parses digit by digit. A value too big for 64 bits falls back to the default. A value past the
// 24-hour bound that still fits in 64 bits gives the maximum. Anything below 100 ms is raised to
// 100 ms. For example, "+50" gives 100 ms, "90000000" gives 24 h and "1e3" gives 10 s.
std::chrono::milliseconds awake_pass_pause(const char* value) {
    if (value == nullptr) return kDefaultAwakePause;
    std::string_view text = value;
    if (!is_valid_utf8(text)) return kDefaultAwakePause;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultAwakePause;
    uint64_t ms = 0;
    bool huge = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return kDefaultAwakePause;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying so that ms * 10 + digit cannot wrap; such a number counts as
        // invalid, not as huge.
        if (ms > (UINT64_MAX - digit) / 10) return kDefaultAwakePause;  // not a u64
        ms = ms * 10 + digit;
        // Once set, the flag stays, but later characters are still checked, so "99999999x" gives
        // the default rather than the maximum.
        if (ms > static_cast<uint64_t>(kMaxAwakePause.count())) huge = true;
    }
    if (huge) return kMaxAwakePause;
    return std::max(std::chrono::milliseconds(static_cast<int64_t>(ms)), kMinAwakePause);
}

bool hold_wanted(StayAwake setting, const SessionCounts& counts) {
    switch (setting) {
        case StayAwake::Auto:
            return counts.working > 0;
        case StayAwake::Always:
            return counts.sessions > 0;
        case StayAwake::Off:
            return false;
    }
    return false;
}

KeepAwake::KeepAwake(std::string socket_path, Log log, std::chrono::milliseconds request_deadline)
    : socket_path_(std::move(socket_path)),
      log_(log ? std::move(log) : Log(log_to_stderr)),
      request_deadline_(request_deadline) {}

// A wanted hold is registered when none is held, when the state is unsure, or once the last
// success is at least kHoldRenewAfter old. An unwanted hold is released only when something may be
// held, so idle passes send no request.
void KeepAwake::pass(StayAwake setting, const SessionCounts& counts, MonoTime now) {
    if (hold_wanted(setting, counts)) {
        // A hold time later than now counts as younger than a minute.
        if (!hold_ || unsure_ || now - *hold_ >= kHoldRenewAfter) hold(setting, counts, now);
    } else if (hold_ || unsure_) {
        release();
    }
}

void KeepAwake::hold(StayAwake setting, const SessionCounts& counts, MonoTime now) {
    auto status =
        tasks_api_request(socket_path_, "PUT", kAwakeTaskPath, kAwakeHoldBody, request_deadline_);
    // On failure hold_ and unsure_ keep their values, so the next pass sends the same request
    // again.
    if (!status) {
        report("the Kestle's Tasks API: " + status.error().text());
        return;
    }
    if (*status < 200 || *status > 299) {
        report("the Kestle's Tasks API refused a hold: HTTP " + std::to_string(*status));
        return;
    }
    // Logged only on the first successful hold, not on each renewal.
    if (!hold_) log_("holding this Kestle awake: " + holding_reason(setting, counts));
    hold_ = now;
    unsure_ = false;
    last_error_.reset();
}

void KeepAwake::release() {
    // release_awake_hold counts 404 as success, so deleting a task that was never registered still
    // clears the unsure state.
    auto released = release_awake_hold(socket_path_, request_deadline_);
    if (!released) {
        report("the Kestle's Tasks API didn't let go: " + released.error().text());
        return;
    }
    log_("letting this Kestle sleep");
    hold_.reset();
    unsure_ = false;
    last_error_.reset();
}

// Only back-to-back duplicates are suppressed. A successful hold or release clears last_error_, so
// the same error after a success is logged again.
void KeepAwake::report(std::string line) {
    if (last_error_ == line) return;
    log_(line);
    last_error_ = std::move(line);
}

// The setting file and the pause variable are read again on every pass, so changes take effect
// after at most one pause.
void run_keep_awake(KeepAwakeArgs args) {
    KeepAwake keep_awake(std::move(args.socket_path), log_to_stderr);
    if (args.may_hold) keep_awake.may_hold();
    for (;;) {
        const StayAwake setting = read_stay_awake(config_file_path());
        const SessionCounts counts = args.count_sessions();
        keep_awake.pass(setting, counts, MonoClock::now());
        std::this_thread::sleep_for(awake_pass_pause(std::getenv("DERA_AWAKE_EVERY_MS")));
    }
}

Result<void> start_keep_awake(KeepAwakeArgs args) {
    return spawn_detached("dera-awake", kStack128K,
                          [args = std::move(args)]() mutable { run_keep_awake(std::move(args)); });
}

}  // namespace dera

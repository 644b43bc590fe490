/*
 * Answers the daemon's alert worker and keep-awake thread from live session state.
 * alert_screen_info checks a queued alert against its session under the session mutex and copies
 * the screen facts only while the alert is still wanted. count_sessions copies the session
 * references under the server's map mutex, releases it, then takes each session mutex in turn and
 * applies session_is_working. The map lock and a session lock are never held together in
 * count_sessions.
 */
#include "server/service_hooks.h"

#include <mutex>
#include <vector>

#include "server/server.h"
#include "session/session.h"
#include "term/terminal.h"

namespace dera {

namespace {

// A program that printed within this time and runs a foreground job counts as working.
constexpr std::chrono::seconds kRecentOutput{60};

}  // namespace

std::optional<SessionFacts> alert_screen_info(const std::weak_ptr<Server>& weak_server,
                                              uint32_t session_id, MonoTime pass_time) {
    // The worker holds the server only weakly, so a daemon already torn down yields no alert
    // instead of being kept alive.
    const std::shared_ptr<Server> server = weak_server.lock();
    if (!server) return std::nullopt;
    const std::shared_ptr<Session> session = find_session(*server, session_id);
    if (!session) return std::nullopt;

    // Every check below and the copy of the facts happen under one hold of the session mutex, so
    // they see the same state.
    std::lock_guard lock(session->mutex);
    if (session->ended || session->exited) return std::nullopt;
    const MonoTime now = MonoClock::now();
    // A looking_until still in the future means the session is being watched, so the alert is not
    // shown.
    if (session->looking_until && *session->looking_until > now) return std::nullopt;
    // Typing cancels a pending alert; one already taken off the queue is dropped here.
    if (session->last_input && *session->last_input >= pass_time) return std::nullopt;

    SessionFacts facts;
    facts.screen = active_screen_text(session->terminal);
    facts.title = session->foreground.title;
    facts.program = session->foreground.program;
    facts.cwd = session->foreground.cwd;
    return facts;
}

bool session_is_working(const Session& session, MonoTime now) {
    if (session.exited) return false;
    // A busy progress report makes the session working no matter when it last printed.
    if (const TermEvents* box = session.terminal.events; box != nullptr && box->progress_busy) {
        return true;
    }
    // An instant later than now counts as recent.
    return session.foreground.busy && session.last_output &&
           (*session.last_output > now || now - *session.last_output < kRecentOutput);
}

SessionCounts count_sessions(Server& server) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(server.sessions_mutex);
        sessions.reserve(server.sessions.size());
        for (const auto& [id, session] : server.sessions) sessions.push_back(session);
    }
    SessionCounts counts;
    counts.sessions = sessions.size();
    const MonoTime now = MonoClock::now();
    for (const auto& session : sessions) {
        std::lock_guard lock(session->mutex);
        if (session_is_working(*session, now)) ++counts.working;
    }
    return counts;
}

}  // namespace dera

#include "handoff/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "connection/connection.h"
#include "files/transfer.h"
#include "handoff/handoff_check.h"
#include "handoff/handoff_file.h"
#include "handoff/handoff_format.h"
#include "handoff/in_transit.h"
#include "process/child_run.h"
#include "server/server.h"
#include "session/carried_session.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/descriptors.h"
#include "util/exec_args.h"
#include "util/helpers.h"
#include "util/version.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;
using SessionList = std::vector<std::shared_ptr<Session>>;

void freeze(const SessionList& sessions) {
    for (const auto& session : sessions) {
        {
            std::lock_guard lock(session->mutex);
            session->frozen = true;
        }
        wake_session(*session);
    }
}

// Waits, with one deadline for all, until every session's I/O thread has parked or its
// session has ended. The id of the first session that did not, else none.
std::optional<uint32_t> wait_parked(const SessionList& sessions) {
    const auto deadline = Clock::now() + kFreezeWait;
    for (const auto& session : sessions) {
        std::unique_lock lock(session->mutex);
        const bool parked = session->freeze_cond.wait_until(
            lock, deadline, [&] { return session->io_parked || session->ended; });
        if (!parked) return session->id;
    }
    return std::nullopt;
}

// One session's record; the caller holds the session's mutex.
HandoffSession describe(Session& s, SnapshotBytes snapshot, MonoTime instant) {
    HandoffSession h;
    h.state = carried_state(s, instant);
    h.pty_fd = s.pty.get();
    h.snapshot.assign(snapshot.begin(), snapshot.end());
    return h;
}

uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Clears close-on-exec on each descriptor; on a failure the ones already cleared get it
// back and the failing descriptor and its error are given.
std::optional<std::pair<int, Error>> keep_across_exec(const std::vector<int>& fds) {
    for (size_t i = 0; i < fds.size(); ++i) {
        const int flags = ::fcntl(fds[i], F_GETFD);
        if (flags < 0 || ::fcntl(fds[i], F_SETFD, flags & ~FD_CLOEXEC) != 0) {
            const Error error = Error::last_os();
            for (size_t j = 0; j < i; ++j) set_cloexec(fds[j]);
            return std::pair{fds[i], error};
        }
    }
    return std::nullopt;
}

// A refusal: nothing was touched.
UpgradeFailure refused(std::string text) {
    return UpgradeFailure{std::move(text)};
}

// The part of the upgrade that runs with every kept session's mutex held: the handoff,
// its file, the rehearsal and the exec. Returns only on failure; the caller undoes.
UpgradeFailure hand_over(Server& server, const std::string& path, const SessionList& kept,
                         std::vector<std::string> args, Clock::time_point started) {
    Handoff handoff;
    std::vector<pid_t> passed_on;
    try {
        handoff.version = version_string();
        handoff.daemon_id = server.daemon_id;
        handoff.next_session_id = server.next_session_id.load();
        handoff.listener_fd = server.listener.get();
        handoff.lock_fd = server.lock_file.get();
        {
            std::lock_guard lock(server.strays_mutex);
            for (const int32_t pid : server.strays) {
                handoff.stray_pids.push_back(static_cast<uint32_t>(pid));
            }
        }
        // A child still running (a curl run, say) is reaped by the new executable.
        passed_on = unreaped_children();
        for (const pid_t pid : passed_on) handoff.stray_pids.push_back(static_cast<uint32_t>(pid));
        const auto instant = Clock::now();
        for (const auto& session : kept) {
            auto snapshot = encode_snapshot(session->terminal);
            if (!snapshot || !session->pty) {
                return refused("session " + std::to_string(session->id) +
                               " is in the middle of a very long escape sequence; try again in "
                               "a moment");
            }
            handoff.sessions.push_back(describe(*session, std::move(*snapshot), instant));
        }
    } catch (const std::bad_alloc&) {
        return refused("couldn't write the handoff: out of memory");
    }

    auto bytes = write_handoff(handoff);
    if (!bytes) return refused("couldn't write the handoff: " + bytes.error().text());
    const uint64_t count = handoff.sessions.size();
    const uint64_t length = bytes->size();

    auto file = make_handoff_file(server.config.socket_path, random_u64());
    if (!file) return refused("couldn't write the handoff: " + file.error().text());
    if (auto written = write_all(file->get(), *bytes); !written) {
        return refused("couldn't write the handoff: " + written.error().text());
    }
    bytes = std::vector<uint8_t>();  // the file holds them now
    handoff = Handoff();

    if (auto rehearsed = check_handoff_read(path, file->get(), count, length, kReadCheckTime);
        !rehearsed) {
        return refused(rehearsed.error().text());
    }

    std::vector<int> fds = {server.listener.get(), server.lock_file.get(), file->get()};
    for (const auto& session : kept) fds.push_back(session->pty.get());
    args.emplace_back("--resume");
    args.push_back(std::to_string(file->get()));

    // The exec ends every connection without the clean-up of its reader, and a file still
    // in transit must not outlive its connection: the files go just before the exec.
    // From here on the client map and each connection's files stay locked, so no
    // connection comes or goes and no file starts, grows or finishes meanwhile. A file
    // whose piece or finish holds its connection's files longer refuses the upgrade.
    auto in_transit = FilesInTransit::hold(server, Clock::now() + kInTransitWait);
    if (!in_transit) {
        return refused("a file for a pane is still being written; try again in a moment");
    }
    // A file finished just before is answered, but its answer may still wait in its
    // connection's queue, which dies with the exec.
    in_transit->let_answers_out(Clock::now() + kAnswersWait);

    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    char so_far[64];
    std::snprintf(so_far, sizeof so_far, "%.0f", ms);
    log_line(std::string("ruxd ") + version_string() + ": handing " + std::to_string(count) +
             " session(s) to " + path + " (" + std::to_string(file_size(file->get())) + " bytes, " +
             so_far + " ms so far)");

    // No child may start between clearing the flags and the exec: it would inherit every
    // pty and the listener.
    std::unique_lock fd_lock(fd_mutex);
    if (auto failed = keep_across_exec(fds)) {
        fd_lock.unlock();
        return refused("couldn't keep descriptor " + std::to_string(failed->first) +
                       " across the exec: " + failed->second.text());
    }
    // A child started since the list was taken would have no one to reap it.
    stop_children_except(passed_on);
    const auto dropped = in_transit->drop();
    const Error error = exec_new_daemon(path, args);
    for (const int fd : fds) set_cloexec(fd);
    fd_lock.unlock();
    in_transit->release();
    // The exec failed after all: the clients whose files went are told.
    for (const auto& [connection, xfer] : dropped) {
        client_queue_push(
            *connection,
            file_done(xfer, Error::other("it was dropped for an upgrade that failed")));
    }
    return UpgradeFailure{"can't run " + path + ": " + error.text(), true, dropped.size()};
}

}  // namespace

void resume_sessions(const SessionList& sessions) {
    for (const auto& session : sessions) {
        {
            std::lock_guard lock(session->mutex);
            session->frozen = false;
        }
        session->freeze_cond.notify_all();
    }
}

std::string idle_exit_argument(const std::optional<std::chrono::nanoseconds>& idle_exit) {
    if (!idle_exit) return "never";
    const double seconds = static_cast<double>(idle_exit->count()) / 1e9;
    char text[512];
    const auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

std::vector<std::string> upgrade_arguments(const ServeConfig& config) {
    std::vector<std::string> args = {"serve", "--socket", config.socket_path, "--idle-exit",
                                     idle_exit_argument(config.idle_exit)};
    if (!config.compress) args.emplace_back("--no-compress");
    return args;
}

Error exec_new_daemon(std::string_view path, const std::vector<std::string>& args) {
    if (path.find('\0') != std::string_view::npos) return Error::invalid_input("a NUL in the path");
    std::string program(path);
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), args.begin(), args.end());
    const auto argv = ExecArgs::from(texts);
    if (!argv) return Error::invalid_input("a NUL in an argument");
    ::execv(program.c_str(), argv->data());
    return Error::last_os();
}

UpgradeFailure upgrade_daemon(Server& server, std::string_view path_text) {
    const auto started = Clock::now();
    const std::string path(path_text);
    // The binary that is checked must be the one that runs: no search, no relative path.
    if (path.empty() || path[0] != '/') {
        return refused("can't run " + path + ": not an absolute path");
    }

    auto plain = run_handoff_check(path, std::nullopt, kPlainCheckTime);
    if (!plain) return refused(plain.error().text());
    if (parse_handoff_check_answer(*plain).kind != CheckAnswer::Kind::TakesOver) {
        return refused(path + " doesn't answer as ruxd does");
    }
    std::vector<std::string> args = upgrade_arguments(server.config);

    std::unique_lock handoff_lock(server.handoff_lock);
    SessionList all;
    {
        std::lock_guard lock(server.sessions_mutex);
        for (const auto& [id, session] : server.sessions) all.push_back(session);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->id < b->id; });

    freeze(all);
    if (auto stuck = wait_parked(all)) {
        resume_sessions(all);
        return refused("session " + std::to_string(*stuck) + " didn't stop for the handoff");
    }

    SessionList kept;
    for (const auto& session : all) {
        std::lock_guard lock(session->mutex);
        if (!session->ended) kept.push_back(session);
    }

    UpgradeFailure failure;
    {
        std::vector<std::unique_lock<std::mutex>> held;
        held.reserve(kept.size());
        for (const auto& session : kept) held.emplace_back(session->mutex);
        failure = hand_over(server, path, kept, std::move(args), started);
        while (!held.empty()) held.pop_back();
    }
    resume_sessions(all);
    return failure;
}

}  // namespace dera

/*
 * Answers a Create request with a Created or an Error message queued to the connection. When the
 * request has a key and a live session already has that key, that session is returned and marked
 * as existing. Otherwise a new session is built from the environment, program choice, working
 * folder and window size, with a fresh terminal, a wake pipe and a child in a new pty. It is then
 * registered in the server's map, and its exit watcher and I/O threads are started. The shared
 * handoff lock is held for the whole creation, and the create lock too for keyed requests.
 */
#include "server/create.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "connection/connection.h"
#include "proto/error_code.h"
#include "server/server.h"
#include "server/startup/session_env.h"
#include "session/exit_watcher.h"
#include "session/session.h"
#include "session/session_io.h"
#include "term/terminal.h"
#include "util/helpers.h"
#include "util/thread.h"

namespace dera {

namespace {

// A text that names why the request failed, answered as Error code 3.
using CreateFailure = std::string;

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A clock set before the epoch gives 0 rather than a wrapped huge value.
uint64_t wall_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// The live session registered under `key`, if any: the first in the map whose key is
// the same bytes and whose program has neither exited nor been taken down.
std::shared_ptr<Session> live_session_with_key(Server& server, const std::string& key) {
    std::shared_ptr<Session> found;
    {
        std::lock_guard lock(server.sessions_mutex);
        for (const auto& [id, session] : server.sessions) {
            if (session->key == key) {
                found = session;
                break;
            }
        }
    }
    if (!found) return nullptr;
    std::lock_guard lock(found->mutex);
    if (found->ended || found->exited) return nullptr;
    return found;
}

struct ProgramChoice {
    std::string path;
    std::vector<std::string> argv;
};

Result<ProgramChoice> choose_program(const proto::Create& request,
                                     std::span<const std::string> env) {
    // No argv means the login shell, whose path and argv both come from `login_shell`.
    if (request.argv.empty()) {
        LoginShell shell = login_shell(env);
        return ProgramChoice{std::move(shell.path), std::move(shell.argv)};
    }
    auto path = find_program(request.argv[0], env);
    if (!path) return std::move(path).error();
    // The resolved path is used for the exec, while argv stays exactly as the client sent it,
    // argv[0] included.
    return ProgramChoice{std::move(*path), request.argv};
}

// Everything up to the registered session; the caller holds the creation locks.
Result<std::shared_ptr<Session>> start_session(const std::shared_ptr<Server>& server,
                                               proto::Create& request) {
    std::vector<std::string> env = build_session_env(request.env);

    auto program = choose_program(request, env);
    if (!program) return std::move(program).error();

    auto folder =
        working_folder(request.cwd, (request.flags & proto::Create::kCreateCwd) != 0, home_dir());
    if (!folder) return std::move(folder).error();

    const PtySize size = create_size(request);
    const uint64_t scrollback = request.scrollback == 0 ? kDefaultScrollback : request.scrollback;

    auto terminal = new_terminal(size.cols, size.rows, scrollback);
    if (!terminal) return std::move(terminal).error();
    // Passes the pixel cell sizes as well, which `new_terminal` was not given.
    terminal->resize(size.cols, size.rows, size.cell_w, size.cell_h);

    auto wake = pipe_cloexec();
    if (!wake) return std::move(wake).error();
    set_nonblock(wake->read_end.get());
    set_nonblock(wake->write_end.get());

    auto child = spawn_in_pty(program->path, program->argv, env, *folder, size);
    if (!child) return Error::other(program->path + ": " + child.error().text());

    SessionSetup setup;
    setup.key = std::move(request.key);
    setup.argv = std::move(program->argv);
    setup.created = wall_clock_seconds();
    setup.scrollback = scrollback;
    // fetch_add gives each session a distinct id even when creations race.
    setup.id = server->next_session_id.fetch_add(1);
    setup.pid = child->pid;
    setup.terminal = std::move(*terminal);
    setup.pty = std::move(child->master);
    // Input sent with the request is held until the given deadline.
    if (!request.input.empty()) {
        setup.held_input = HeldInput{std::move(request.input), MonoClock::now() + kHeldInputWait};
    }
    auto session = std::make_shared<Session>(std::move(setup), std::move(*wake));

    // true: if the threads cannot start, the new program is killed rather than left running.
    auto registered = register_session_and_start_threads(server, session, true);
    if (!registered) return std::move(registered).error();
    return session;
}

}  // namespace

Result<std::string> find_program(std::string_view name, std::span<const std::string> env) {
    // A name containing a slash is taken as a path and is not searched for.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const std::string_view search = first_env_value(env, "PATH").value_or(kDefaultSearchPath);
    size_t start = 0;
    // The `<=` visits the empty entry after a trailing colon; empty entries such as the one in
    // "/bin::/usr/bin" are skipped.
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string_view::npos) end = search.size();
        const std::string_view dir = search.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        std::string candidate(dir);
        candidate += '/';
        candidate += name;
        if (candidate.find('\0') != std::string::npos) {
            return Error::invalid_input("invalid input parameter");
        }
        // Returns the first candidate the process may execute, in PATH order.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return Error::other(std::string(name) + ": not found on PATH");
}

std::string wanted_folder(std::string_view cwd, std::string_view home) {
    if (cwd == "~") return std::string(home);
    // Trailing slashes of home are dropped before joining: home "/home/u/" with "~/x" gives
    // "/home/u/x". Other forms, such as "~user", are returned unchanged.
    if (cwd.starts_with("~/")) {
        std::string_view base = home;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        return std::string(base) + std::string(cwd.substr(1));
    }
    return std::string(cwd);
}

Result<std::string> working_folder(std::string_view cwd, bool create_missing,
                                   std::string_view home) {
    std::string wanted = wanted_folder(cwd, home);
    if (create_missing && !wanted.empty()) {
        if (wanted.find('\0') != std::string::npos) {
            return Error::other(
                "can't make " + wanted + ": " +
                Error::invalid_input("paths must not contain interior null bytes").text());
        }
        std::error_code ec;
        std::filesystem::create_directories(wanted, ec);
        // A failure is ignored when the folder exists anyway, for example when it was made
        // concurrently.
        if (ec && !is_directory(wanted)) {
            return Error::other("can't make " + wanted + ": " + Error::os(ec.value()).text());
        }
    }
    // An empty, NUL-holding or non-directory path falls back to home without any error.
    if (!wanted.empty() && wanted.find('\0') == std::string::npos && is_directory(wanted)) {
        return wanted;
    }
    return std::string(home);
}

PtySize create_size(const proto::Create& request) {
    // Zero rows or columns become 1, and cell pixel sizes are capped at kMaxCellPixels.
    return PtySize{
        static_cast<uint16_t>(request.cols == 0 ? 1 : request.cols),
        static_cast<uint16_t>(request.rows == 0 ? 1 : request.rows),
        std::min(request.cell_w, kMaxCellPixels),
        std::min(request.cell_h, kMaxCellPixels),
    };
}

Result<void> register_session_and_start_threads(const std::shared_ptr<Server>& server,
                                                const std::shared_ptr<Session>& session,
                                                bool kill_on_failure) {
    {
        std::lock_guard lock(server->sessions_mutex);
        // The session is registered before its threads start, and is removed again below if they
        // fail.
        server->sessions[session->id] = session;
    }
    update_idle_clock(*server);

    bool exited = false;
    {
        std::lock_guard lock(session->mutex);
        exited = session->exited;
    }

    const std::string id = std::to_string(session->id);
    Result<void> started;
    bool watcher_started = false;
    // A program that has already exited gets no exit watcher.
    if (!exited) {
        started = spawn_detached("dera-w" + id, kStack64K,
                                 [session, server] { watch_session_exit(session, server); });
        watcher_started = started.ok();
    }
    // The I/O thread starts only while `started` still holds success.
    if (started) {
        started = spawn_detached("dera-s" + id, kStack256K,
                                 [session, server] { run_session_io(session, server); });
    }
    if (started) return {};

    {
        std::lock_guard lock(server->sessions_mutex);
        auto it = server->sessions.find(session->id);
        // Erases only the entry that is still this session, leaving any other session stored under
        // the same id untouched.
        if (it != server->sessions.end() && it->second == session) server->sessions.erase(it);
    }
    if (kill_on_failure) {
        ::kill(-session->pid, SIGKILL);
        if (!exited && !watcher_started) {
            // Nobody else will reap the program, which has just been killed.
            while (::waitpid(session->pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Without the kill the program may run on for ever: waiting for it here would hang the
    // caller (the takeover, before its accept loop). The caller sees to its reaping.
    update_idle_clock(*server);
    return Error::other("couldn't start the session's threads: " + started.error().text());
}

void handle_create(const std::shared_ptr<Server>& server,
                   const std::shared_ptr<Connection>& connection, proto::Create request) {
    const uint32_t req = request.req;
    std::optional<proto::Message> answer;
    {
        std::shared_lock handoff(server->handoff_lock);
        std::unique_lock<std::mutex> create;
        if (!request.key.empty()) {
            // Serialises keyed creations, so two requests with the same key cannot both start a
            // session.
            create = std::unique_lock(server->create_lock);
            if (auto live = live_session_with_key(*server, request.key)) {
                // The final true marks the session as one that already existed.
                answer = proto::Created{req, live->id, static_cast<uint32_t>(live->pid), true};
            }
        }
        if (!answer) {
            auto session = start_session(server, request);
            if (session) {
                const std::string name =
                    (*session)->argv.empty() ? "?" : program_basename((*session)->argv[0]);
                log_line("ruxd: session " + std::to_string((*session)->id) + ": started " + name +
                         ", pid " + std::to_string((*session)->pid));
                answer = proto::Created{req, (*session)->id, static_cast<uint32_t>((*session)->pid),
                                        false};
            } else {
                answer = proto::Error{req, kErrCreateFailed, session.error().text()};
            }
        }
    }
    // Queued after every lock above has been released.
    client_queue_push(*connection, *answer);
}

}  // namespace dera

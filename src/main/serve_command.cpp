/*
 * Prepares and starts the daemon for `serve`. run_serve first makes the socket path absolute,
 * because every later step names the socket. It then scrubs the environment and picks a readiness
 * descriptor. That descriptor comes either from --ready-fd, marked close-on-exec, or from
 * daemonize for --daemon. Finally it builds a ServeConfig and calls serve. Both entries go through
 * ServeEntries, so other functions can stand in for them. Because serve returns only an Error,
 * run_serve always ends the process.
 */
#include "main/serve_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "main/usage.h"
#include "server/serve.h"
#include "server/startup/daemonize.h"
#include "server/startup/private_dir.h"
#include "server/startup/session_env.h"
#include "server/startup/socket_claim.h"

namespace dera {
namespace {

// An empty variable is treated the same as an unset one.
const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

Result<std::string> absolute_socket_path(std::string_view socket_path) {
    if (socket_path.empty() || socket_path.front() == '/') return std::string(socket_path);
    // getcwd writes a NUL-terminated path into the PATH_MAX buffer; resizing to strlen drops the
    // padding. With cwd "/srv" and path "d.sock", the result is "/srv/d.sock", and with cwd "/" it
    // is "/d.sock".
    std::string folder(PATH_MAX, '\0');
    if (::getcwd(folder.data(), folder.size()) == nullptr) return Error::last_os();
    folder.resize(std::strlen(folder.c_str()));
    if (folder.back() != '/') folder += '/';
    return folder + std::string(socket_path);
}

std::optional<std::string> dropped_files_dir() {
    if (const char* dir = env_or_null("DERA_DROPPED_DIR")) return std::string(dir);
    if (const char* home = env_or_null("HOME")) {
        std::string path(home);
        if (path.back() != '/') path += '/';
        return path + ".cache/rux/dropped";
    }
    return std::nullopt;
}

ServeConfig build_serve_config(const CliOptions& options, std::optional<std::string> dropped_dir) {
    ServeConfig config;
    config.socket_path = options.socket;
    config.dropped_dir = std::move(dropped_dir);
    // idle_exit is cleared first so that "--idle-exit never" leaves no limit; a given time is
    // saturated to nanoseconds.
    config.idle_exit.reset();  // never, unless a time is given
    if (options.idle_exit) config.idle_exit = saturating_nanos(*options.idle_exit);
    config.output_limit = kClientOutputLimit;
    config.input_limit = kSessionInputLimit;
    config.compress = options.compress;
    return config;
}

ServeEntries daemon_entries() {
    return ServeEntries{
        [](std::string_view log_path) { return daemonize(log_path); },
        [](const ServeConfig& config, int ready_fd, bool resume, int handoff_fd) {
            return serve(config, ready_fd, resume, handoff_fd);
        },
    };
}

void run_serve(const CliOptions& given, const ServeEntries& entries) {
    // One absolute socket path for everything after this: a detached daemon works from
    // "/", and the log, the lock, the socket, the housekeeping's touches and an upgrade's
    // command line must all name the same place.
    auto socket_path = absolute_socket_path(given.socket);
    if (!socket_path) fail_io(socket_path.error());
    CliOptions options = given;
    options.socket = std::move(*socket_path);

    scrub_own_environment();

    int ready_fd = -1;
    bool detached = false;
    if (options.ready_fd) {
        ready_fd = *options.ready_fd;
        (void)::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
        detached = true;
    } else if (options.daemon) {
        auto fd = entries.daemonize(log_path_for(options.socket));
        if (!fd) fail_io(fd.error());
        // release keeps the descriptor open after the UniqueFd goes away, since it travels on as a
        // plain int.
        ready_fd = fd->release();
        detached = true;
    }

    const ServeConfig config = build_serve_config(options, dropped_files_dir());
    const Error error =
        entries.serve(config, ready_fd, options.resume.has_value(), options.resume.value_or(-1));
    // Another daemon on the socket: a detached start has told its starter already.
    if (detached && (is_lock_held_error(error) || error.os_code() == EADDRINUSE)) std::exit(1);
    fail_io(error);
}

}  // namespace dera

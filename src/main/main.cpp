/*
 * Entry point that prepares the standard descriptors and SIGPIPE, then scans the arguments with
 * the default socket path. Help prints usage to stdout, exiting 1 only if that printing fails; a
 * scan failure ends through fail. Otherwise dispatch chooses the subcommand by the first
 * positional word. A missing or unknown word prints usage to stderr and exits 2, and every handled
 * command returns 0 unless its runner ended the process first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "main/alerts_command.h"
#include "main/cli_options.h"
#include "main/handoff_check_command.h"
#include "main/serve_command.h"
#include "main/session_commands.h"
#include "main/upgrade_command.h"
#include "main/usage.h"
#include "proto/protocol_version.h"
#include "util/version.h"

namespace dera {
namespace {

// Descriptors 0 to 2 open (on the null device when they were closed), and writes
// to a closed pipe or socket reported as errors rather than as SIGPIPE.
void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the descriptor is closed; any other fcntl error leaves it untouched.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", O_RDWR);
        // When fd is closed, open returns the lowest free descriptor, which is fd itself, so no
        // dup2 is needed. Filling 0 to 2 keeps later opens from landing on them and receiving
        // stray stdout or stderr writes.
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int dispatch(const CliOptions& options) {
    if (options.positionals.empty()) {
        (void)print_usage(stderr);
        return 2;
    }
    const std::string& command = options.positionals[0];
    if (command == "serve") {
        run_serve(options, daemon_entries());
    } else if (command == "bridge") {
        std::optional<std::chrono::nanoseconds> timeout;
        // Without --timeout, run_bridge gets no limit; huge values saturate instead of
        // overflowing.
        if (options.timeout) timeout = saturating_nanos(*options.timeout);
        if (auto relayed = run_bridge(options.socket, timeout); !relayed) fail_io(relayed.error());
    } else if (command == "ls") {
        run_ls(options);
    } else if (command == "show") {
        run_show(options);
    } else if (command == "kill") {
        run_kill(options);
    } else if (command == "link") {
        run_link(options);
    } else if (command == "handoff-check") {
        run_handoff_check_command(options);
    } else if (command == "upgrade") {
        run_upgrade(options);
    } else if (command == "alerts") {
        run_alerts(options);
    } else if (command == "version") {
        print_out(std::string("dera ") + version_string() + " (protocol " +
                  std::to_string(kProtocolVersion) + ")\n");
    } else {
        (void)print_usage(stderr);
        return 2;
    }
    return 0;
}

}  // namespace
}  // namespace dera

int main(int argc, char** argv) {
    dera::prepare_process();
    // argc can be 0, and then the range is empty instead of starting past argv's end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = dera::scan_arguments(args, dera::default_socket_path());
    if (std::holds_alternative<dera::HelpRequested>(outcome)) {
        return dera::print_usage(stdout) ? 0 : 1;
    }
    if (const auto* failure = std::get_if<dera::ScanFailure>(&outcome)) {
        dera::fail(failure->message);
    }
    return dera::dispatch(std::get<dera::CliOptions>(outcome));
}

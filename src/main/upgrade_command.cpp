/*
 * Runs the upgrade command, which asks the running daemon on the configured socket to replace
 * itself with this executable while keeping its sessions. It first resolves this executable's path
 * and reads the daemon's welcome. The welcome supplies the old version for comparison, and the pid
 * and instance that later identify the same process. After the daemon accepts, the connection is
 * dropped and the socket is retried until a daemon answers or a minute passes. Success requires
 * the answer to come from the same pid and instance. Failures exit through `fail` with status 1; a
 * daemon too old for the request exits with `kTooOldStatus`.
 */
#include "main/upgrade_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/session_requests.h"
#include "client/upgrade_request.h"
#include "main/usage.h"
#include "util/utf8.h"
#include "util/version.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

// How long the daemon has to answer again after accepting the upgrade; past it the command fails.
constexpr auto kComeBackTime = std::chrono::seconds(60);
// Pause between reconnect attempts, so a full wait makes at most about 60000 / 50 = 1200 attempts.
constexpr auto kRetryEvery = std::chrono::milliseconds(50);

// This executable, absolute and with every link resolved.
std::string own_executable() {
    std::error_code ec;
    // The target of /proc/self/exe is this process's executable; `canonical` then makes it
    // absolute and resolves any remaining links.
    const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path canonical;
    // `canonical` runs only when the link was read, and both calls share `ec`, so one message
    // covers either failure.
    if (!ec) canonical = std::filesystem::canonical(link, ec);
    if (ec) fail("can't tell where this ruxd is: " + Error::os(ec.value()).text());
    std::string path = canonical.string();
    // The path goes into the upgrade request, so a path that is not valid UTF-8 stops the command
    // here instead.
    if (!is_valid_utf8(path)) fail("this ruxd's path isn't UTF-8");
    return path;
}

// Nothing to upgrade: no socket file, or nothing listening on it. Anything else (another
// user's socket, a refused peer, a daemon that does not answer) is a failure to report.
bool nobody_there(const Error& error) {
    // ENOENT: the socket file is missing. ECONNREFUSED: the file exists but nothing accepts on it.
    return error.os_code() == ENOENT || error.os_code() == ECONNREFUSED;
}

const proto::Welcome& welcome_of(const Client& client) {
    // The client's welcome is a variant; any alternative other than a Welcome ends the process.
    const auto* welcome = std::get_if<proto::Welcome>(&client.welcome);
    if (welcome == nullptr) fail("no WELCOME");
    return *welcome;
}

}  // namespace

void run_upgrade(const CliOptions& options) {
    const std::string path = own_executable();

    auto connected = connect_to_daemon(options.socket);
    if (!connected) {
        // No daemon is not an error: a message is printed and the command ends with status 0.
        if (nobody_there(connected.error())) {
            print_out("no ruxd is running on " + options.socket + ": nothing to upgrade\n");
            return;
        }
        fail("can't reach ruxd at " + options.socket + ": " + connected.error().text());
    }
    auto client = std::make_unique<Client>(std::move(connected).value());
    // A copy, not a reference, because the client is destroyed before the pid, instance and
    // version are compared and printed.
    const proto::Welcome old = welcome_of(*client);

    // The same version string skips the upgrade unless --force is given.
    if (old.version == version_string() && !options.force) {
        print_out("dera " + old.version + " is running already\n");
        return;
    }

    auto sessions = list_sessions(*client);
    // A failed listing does not stop the upgrade; it only makes the reported count 0.
    const size_t kept = sessions ? sessions->size() : 0;

    // Timing starts before the request, so the reported milliseconds cover the handover and every
    // reconnect attempt.
    const auto t0 = Clock::now();
    if (auto upgraded = request_upgrade(*client, path); !upgraded) {
        const std::string& text = upgraded.error().text();
        // A daemon that does not recognise the request ends the process directly with
        // `kTooOldStatus` (3) rather than through `fail`, which would give status 1.
        if (is_not_a_request(text)) {
            std::fprintf(stderr,
                         "dera: the running ruxd (%s) is too old to hand its sessions over; it "
                         "runs on until they end\n",
                         old.version.c_str());
            std::exit(kTooOldStatus);
        }
        fail("the upgrade didn't happen: " + text);
    }
    client.reset();

    const auto deadline = Clock::now() + kComeBackTime;
    for (;;) {
        auto again = connect_to_daemon(options.socket);
        if (again) {
            const proto::Welcome now = welcome_of(*again);
            again = Error::other("");  // the connection ends here
            // The same pid and instance mean the same process came back after its exec; a
            // different pid or instance means some other daemon answered.
            if (now.pid != old.pid || now.instance != old.instance) {
                fail("another ruxd answers now (pid " + std::to_string(now.pid) + ", not " +
                     std::to_string(old.pid) + "): the sessions of the one before are gone");
            }
            // `%.0f` rounds, so 1234.6 ms is printed as 1235.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            char took[64];
            std::snprintf(took, sizeof took, "%.0f", ms);
            print_out("dera upgraded: " + old.version + " -> " + now.version + ", " +
                      std::to_string(kept) + " session(s) kept (" + took + " ms)\n");
            return;
        }
        // The deadline is checked only after a failed attempt, and the error of that last attempt
        // is what gets reported.
        if (Clock::now() >= deadline) {
            fail("dera didn't come back after the upgrade: " + again.error().text());
        }
        std::this_thread::sleep_for(kRetryEvery);
    }
}

}  // namespace dera

/*
 * Runs the one-shot client subcommands ls, show, kill and link against the daemon's socket.
 * Commands that need a session first read its id from the second positional word, so a bad id
 * fails before any connection is made. connect_or_fail opens a Client, the requests go through the
 * client helpers, and the replies are printed to stdout. Every failure ends the process through
 * fail or fail_io.
 */
#include "main/session_commands.h"

#include "client/client.h"
#include "client/session_requests.h"
#include "client/snapshot_terminal.h"
#include "main/usage.h"
#include "term/terminal.h"
#include "util/helpers.h"

namespace dera {
namespace {

Client connect_or_fail(const std::string& socket_path) {
    auto client = connect_to_daemon(socket_path);
    if (!client) fail("can't reach ruxd at " + socket_path + ": " + client.error().text());
    return std::move(client).value();
}

// The session number after the command word.
uint32_t parse_session_id(const std::vector<std::string>& positionals) {
    // A missing word and a word that is not a u32 give the same hint.
    const auto id = positionals.size() >= 2 ? parse_u32(positionals[1]) : std::nullopt;
    if (!id) fail("which session? (a number from `dera ls`)");
    return *id;
}

}  // namespace

void run_ls(const CliOptions& options) {
    Client client = connect_or_fail(options.socket);
    auto sessions = list_sessions(client);
    if (!sessions) fail_io(sessions.error());
    if (sessions->empty()) {
        print_out("no sessions\n");
        return;
    }
    std::string out;
    for (const auto& session : *sessions) out += format_session_line(session) + "\n";
    print_out(out);
}

void run_show(const CliOptions& options) {
    const uint32_t id = parse_session_id(options.positionals);
    Client client = connect_or_fail(options.socket);
    auto terminal = fetch_snapshot(client, id);
    if (!terminal) fail_io(terminal.error());
    print_out(screen_text(*terminal));
    (void)send_detach(client, id);
}

void run_kill(const CliOptions& options) {
    const uint32_t id = parse_session_id(options.positionals);
    Client client = connect_or_fail(options.socket);
    // Sending only queues the Kill; the list request that follows waits for the daemon to get
    // through it.
    if (auto sent = send_kill(client, id, options.signal); !sent) fail_io(sent.error());
    // The daemon handles one connection's requests in order: once the list is
    // answered, the Kill has been handled. Whatever the list brings is not shown.
    (void)list_sessions(client);
}

void run_link(const CliOptions& options) {
    const uint32_t id = parse_session_id(options.positionals);
    Client client = connect_or_fail(options.socket);
    auto sessions = list_sessions(client);
    if (!sessions) fail_io(sessions.error());
    bool listed = false;
    // The id must be among the listed sessions before a link is printed for it.
    for (const auto& session : *sessions) listed = listed || session.id == id;
    if (!listed) fail("no session " + std::to_string(id) + " (see `dera ls`)");
    const auto* welcome = std::get_if<proto::Welcome>(&client.welcome);
    // The link needs the instance value from the daemon's Welcome; any other greeting ends the
    // process.
    if (welcome == nullptr) fail("dera didn't say which it is");
    print_out(session_link(welcome->instance, id) + "\n");
}

}  // namespace dera

/*
 * Holds the command-line usage text and the output helpers the commands share: `print_usage`,
 * `fail`, `fail_io` and `print_out`. Each writer first flushes the matching stdio stream, then
 * writes straight to the descriptor with `write_all`. This keeps anything already buffered through
 * stdio ahead of their text. `fail` is the common exit for errors: one prefixed line to stderr,
 * then status 1. `print_out` turns a failed write to stdout into such a failure, and `fail_io`
 * forwards an error's text to `fail`.
 */
#include "main/usage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/helpers.h"

namespace dera {
namespace {

// Built once, during static initialisation, from literal pieces with `kExampleTopicUrl` spliced
// in. The last piece ends without a newline. Continuation lines are padded with spaces so their
// descriptions line up under the first line's description column.
const std::string kUsage = std::string(
                               "usage:\n"
                               "  dera serve [--socket PATH] [--idle-exit SECS|never] [--daemon] "
                               "[--no-compress]\n"
                               "  dera bridge [--socket PATH] [--timeout SECS]\n"
                               "                                    the daemon over stdin/stdout "
                               "(`ssh host ruxd bridge`),\n"
                               "                                    started if need be; --timeout: "
                               "exit when the client\n"
                               "                                    sends nothing for that long\n"
                               "  dera ls [--socket PATH]\n"
                               "  dera show ID [--socket PATH]      print a session's screen and "
                               "history as text\n"
                               "  dera kill ID [--signal N] [--socket PATH]   (signal 0: hang up, "
                               "as closing a pane)\n"
                               "  dera link ID [--socket PATH]      print the rux:// link that "
                               "opens the session in rux,\n"
                               "                                    as an alert about it carries "
                               "(for a notifier of yours)\n"
                               "  dera upgrade [--socket PATH] [--force]\n"
                               "                                    the running daemon becomes "
                               "this binary, its sessions\n"
                               "                                    and programs carrying on "
                               "(clients reconnect); --force:\n"
                               "                                    even if it's this version "
                               "already. Exit status 3: it's\n"
                               "                                    too old to hand over (it runs "
                               "on until its sessions end)\n"
                               "  dera alerts                       how this host tells you an "
                               "agent needs you (or off)\n"
                               "  dera alerts ntfy URL [--token T] [--delay SECS] [--long SECS] "
                               "[--no-screen]\n"
                               "                                    send them to an ntfy topic (") +
                           std::string(kExampleTopicUrl) +
                           ", or\n"
                           "                                    your own server's): --delay, how "
                           "long one waits for\n"
                           "                                    you to answer at a screen (60); "
                           "--long, a command this\n"
                           "                                    long is told of when it finishes "
                           "(120); --no-screen,\n"
                           "                                    say who and where but not what's "
                           "asked\n"
                           "  dera alerts test                  send one now, to see it arrive\n"
                           "  dera alerts off\n"
                           "  dera version";

}  // namespace

// A view into `kUsage`; it stays valid for as long as that static string lives.
std::string_view usage_text() {
    return kUsage;
}

bool print_usage(FILE* out) {
    // Flushed first so that text written earlier through the same stream comes out before the
    // usage, not after it.
    std::fflush(out);
    // The only newline after the text is added here, since `kUsage` ends without one.
    const std::string text = kUsage + "\n";
    // Writes to the stream's descriptor, bypassing stdio's buffer; false when `write_all` reports
    // a failure.
    return write_all(::fileno(out), text).ok();
}

void fail(std::string_view message) {
    // The whole line is built first so it goes out in one `write_all` call instead of in pieces.
    std::string line = "dera: ";
    line += message;
    line += '\n';
    // Flushing stdout first keeps what the command already printed ahead of the error line.
    std::fflush(stdout);
    (void)write_all(STDERR_FILENO, line);
    // Status 1 for every failure; `std::exit` still runs static destructors and atexit handlers.
    std::exit(1);
}

// Uses the error's display text as the whole message.
void fail_io(const Error& error) {
    fail(error.text());
}

void print_out(std::string_view text) {
    // The same flush as in `fail`, for the same ordering between stdio output and this raw write.
    std::fflush(stdout);
    // The failure is reported on stderr through `fail` rather than back through stdout, so a
    // broken stdout cannot loop back into this function.
    if (auto written = write_all(STDOUT_FILENO, text); !written) {
        fail("can't write to stdout: " + written.error().text());
    }
}

}  // namespace dera

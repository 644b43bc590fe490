// dera-bench-client: a measuring client for the end-to-end benchmarks (bench/e2e).
// Not a product command.
//
//   dera-bench-client --socket PATH new NAME -- PROGRAM ARGS...
//       Creates a session of this terminal's size (80x24 when stdin and stdout are
//       no terminal) running PROGRAM, with NAME as its key; prints its id and
//       returns once it exists.
//   dera-bench-client --socket PATH attach NAME
//       Attaches to the live session whose key is NAME with this terminal's size,
//       decodes the whole snapshot (history included, as a client keeping its own
//       scrollback does), draws its active screen (rows as text, the cursor where
//       the snapshot has it), then writes every Output to stdout until the session
//       exits or SIGHUP comes.
//   dera-bench-client pty -- PROGRAM ARGS...
//       Runs PROGRAM in a new pseudo-terminal of this terminal's size (raw mode)
//       and drains its output to stdout until it ends: the client side of other
//       multiplexers, which need a terminal to attach from. Its times count from
//       forking PROGRAM, whose environment gets that moment as DERA_BENCH_FORK_NS
//       (steady clock, ns): an attach run by it counts its own times from there too.
//
// Options:
//   --stats          at the end, one line on stderr with the bytes drained, the
//                    distinct "@@NNNNNNN" line markers seen in them, snapshots
//                    received, times in milliseconds and the wall-clock times
//                    (ns) of the first and last bytes drained; "ready" on stderr once
//                    the first snapshot (attach) or the first output (pty) came
//   --stats-file F   write the --stats line (and "ready") to the file F instead of
//                    stderr (an attach run inside `pty`, whose stderr is the pty);
//                    the file is made when first written to
//   --snapshot-only  attach: stop after drawing the first snapshot's screen; the
//                    markers counted are then those of its whole text, history
//                    included (not drawn)
//   --until TEXT     pty: stop (hanging the program up) once TEXT has been seen
//   --scrollback N   new: the session's scrollback budget in bytes (0: default)

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big_buffer.h"
#include "client/client.h"
#include "client/session_requests.h"
#include "proto/frame.h"
#include "proto/message.h"
#include "proto/message_render.h"
#include "proto/protocol_version.h"
#include "screen_draw.h"
#include "sink.h"
#include "term/terminal.h"
#include "util/helpers.h"
#include "vt/snapshot.h"

namespace {

using namespace dera;
using bench::BigBuffer;
using bench::draw_screen;
using bench::Sink;
using Clock = std::chrono::steady_clock;

constexpr auto kReplyTime = std::chrono::seconds(10);
// What the attaching client backs before the snapshot comes: room to receive frames
// (a snapshot chunk still arriving is read straight into the gathered snapshot), and
// to gather a snapshot of 10,000 lines (about 0.5 MB).
constexpr size_t kReceiveRoom = 256u << 10;
constexpr size_t kSnapshotRoom = 640u << 10;
// `pty` puts the time of its fork (steady clock, ns) into the program's environment.
constexpr const char* kForkTimeVariable = "DERA_BENCH_FORK_NS";

// When main began.
Clock::time_point g_main_entry;

volatile sig_atomic_t g_hangup = 0;
// Where --stats writes: stderr, or the --stats-file, which is made when first written
// to (making a file takes a good part of a millisecond: the measurer's cost, not the
// client's start).
std::string g_stats_path;
FILE* g_stats_file = nullptr;

FILE* stats_out() {
    if (g_stats_path.empty()) return stderr;
    if (g_stats_file == nullptr) {
        g_stats_file = std::fopen(g_stats_path.c_str(), "we");
        if (g_stats_file == nullptr) {
            std::fprintf(stderr, "dera-bench-client: %s: %s\n", g_stats_path.c_str(),
                         std::strerror(errno));
            g_stats_path.clear();
            return stderr;
        }
    }
    return g_stats_file;
}

void on_hangup(int) {
    g_hangup = 1;
}

struct Options {
    std::string socket;
    bool stats = false;
    bool snapshot_only = false;
    std::string stats_file;
    std::string until;
    uint64_t scrollback = 0;
    std::vector<std::string> words;    // the mode and its name
    std::vector<std::string> program;  // after "--"
};

struct WindowSize {
    uint16_t cols = 80;
    uint16_t rows = 24;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
};

int64_t wall_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Where this process's figures count from: its fork by `pty` when that ran it (the
// time is in the environment), else the start of main.
Clock::time_point process_start() {
    const char* text = std::getenv(kForkTimeVariable);
    if (text == nullptr) return g_main_entry;
    char* end = nullptr;
    const long long ns = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || ns <= 0) return g_main_entry;
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

int fail(const std::string& text) {
    std::fprintf(stderr, "dera-bench-client: %s\n", text.c_str());
    return 1;
}

int usage() {
    std::fputs(
        "usage: dera-bench-client --socket PATH new NAME [--scrollback BYTES] -- PROGRAM ARGS...\n"
        "       dera-bench-client --socket PATH attach NAME [--snapshot-only] [--stats-file F]\n"
        "       dera-bench-client pty [--until TEXT] -- PROGRAM ARGS...\n"
        "       (--stats: figures on stderr at the end)\n",
        stderr);
    return 2;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--") {
            for (++i; i < argc; ++i) options.program.emplace_back(argv[i]);
            break;
        }
        if (arg == "--socket" && has_value) {
            options.socket = argv[++i];
        } else if (arg == "--stats-file" && has_value) {
            options.stats_file = argv[++i];
            options.stats = true;
        } else if (arg == "--until" && has_value) {
            options.until = argv[++i];
        } else if (arg == "--scrollback" && has_value) {
            char* end = nullptr;
            options.scrollback = std::strtoull(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0') return std::nullopt;
        } else if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--snapshot-only") {
            options.snapshot_only = true;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            options.words.emplace_back(arg);
        }
    }
    return options;
}

// The size of the terminal on stdin or stdout; 80x24 without cell pixels when
// neither is a terminal.
WindowSize terminal_size() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        winsize ws{};
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            return WindowSize{ws.ws_col, ws.ws_row, static_cast<uint32_t>(ws.ws_xpixel / ws.ws_col),
                              static_cast<uint32_t>(ws.ws_ypixel / ws.ws_row)};
        }
    }
    return WindowSize{};
}

uint32_t read_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- new ------------------------------------------------------------------------

int run_new(const Options& options) {
    if (options.words.size() != 2 || options.program.empty()) return usage();
    auto client = connect_to_daemon(options.socket);
    if (!client) return fail(client.error().text());

    const WindowSize size = terminal_size();
    std::vector<char> cwd(4096);
    proto::Create create;
    create.req = client->take_req();
    create.cols = size.cols;
    create.rows = size.rows;
    create.cell_w = size.cell_w;
    create.cell_h = size.cell_h;
    create.scrollback = options.scrollback;
    create.cwd = ::getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : "";
    create.argv = options.program;
    create.key = options.words[1];

    std::optional<proto::Created> created;
    const uint32_t req = create.req;
    auto done = request_and_wait(*client, proto::Message(std::move(create)), req, kReplyTime,
                                 "a reply", [&](proto::Message& message) {
                                     auto* reply = std::get_if<proto::Created>(&message);
                                     if (reply == nullptr || reply->req != req) return false;
                                     created = *reply;
                                     return true;
                                 });
    if (!done) return fail(done.error().text());
    std::printf("%" PRIu32 "\n", created->id);
    return 0;
}

// ---- attach ---------------------------------------------------------------------

// A connection whose Hello and List went out in one write: the daemon answers in
// order (the Welcome first), so the lookup by key costs no round trip of its own.
// The Welcome is checked before the list is read. Gives the live session with the
// key `name` (the newest when several have it).
Result<uint32_t> connect_and_find(Client& client, const std::string& socket,
                                  const std::string& name, double* connected_ms,
                                  Clock::time_point start, const std::function<void()>& meanwhile) {
    auto fd = connect_checked(socket);
    if (!fd) return std::move(fd).error();
    client.reader = std::move(fd).value();
    client.writer.reset(::fcntl(client.reader.get(), F_DUPFD_CLOEXEC, 3));
    if (!client.writer) return Error::last_os();
    const uint32_t req = client.take_req();
    std::vector<uint8_t> both =
        proto::encode_message(proto::Hello{kProtocolVersion, std::string(kClientName)});
    const std::vector<uint8_t> list = proto::encode_message(proto::List{req});
    both.insert(both.end(), list.begin(), list.end());
    if (auto sent = send_all(client.writer.get(), both); !sent) return std::move(sent).error();
    meanwhile();

    bool welcomed = false;
    for (;;) {
        auto reply = recv_reply(client, kReplyTime);
        if (!reply) return std::move(reply).error();
        if (!reply->has_value()) {
            return Error::other(welcomed ? "timed out waiting for the session list"
                                         : "timed out waiting for WELCOME");
        }
        proto::Message& message = **reply;
        if (const auto* refusal = std::get_if<proto::Error>(&message)) {
            return Error::other(refusal->message);
        }
        if (!welcomed) {
            if (!std::holds_alternative<proto::Welcome>(message)) {
                return Error::other("expected WELCOME, got " + proto::render_message(message));
            }
            welcomed = true;
            client.welcome = std::move(message);
            *connected_ms = millis_since(start);
            continue;
        }
        const auto* sessions = std::get_if<proto::Sessions>(&message);
        if (sessions == nullptr || sessions->req != req) continue;
        std::optional<uint32_t> found;
        for (const auto& session : sessions->sessions) {
            if (session.key == name && !session.exited) found = session.id;
        }
        if (!found) return Error::other("no live session with the key " + name);
        return *found;
    }
}

struct AttachState {
    uint32_t id = 0;
    uint32_t req = 0;
    Clock::time_point attach_sent;
    double attach_ms = -1;         // from sending Attach to the first snapshot's last chunk
    int64_t snapshot_ns = 0;       // wall-clock time of that last chunk
    double connected_ms = -1;      // from the process start: connected, Hello answered
    double listed_ms = -1;         // from the process start: the session found by key
    double buffer_ms = -1;         // from the process start: the receive buffer backed
    double screen_decode_ms = -1;  // decoding the first snapshot's screens (no history)
    double decode_ms = -1;         // decoding the whole first snapshot, after its screen
    double screen_ms = -1;         // from the process start until its screen was written
    int64_t screen_ns = 0;         // wall-clock time of that
    uint64_t snapshots = 0;
    uint64_t output_frames = 0;  // Output frames of this session
    uint64_t snapshot_bytes = 0;
    // Backed while the daemon answers (each grows when it needs more).
    BigBuffer received;
    BigBuffer chunks;                  // the snapshot being gathered
    std::vector<std::string> screens;  // printed screens, kept until the next flush
    bool exited = false;
    int32_t status = 0;
};

// Takes one Snapshot chunk of the session; after the last one the gathered
// snapshot is decoded whole and its active screen drawn (the first one at once). An
// error ends the attachment.
Result<void> take_chunk(bool first, bool last, std::span<const uint8_t> chunk, AttachState& state,
                        Sink& sink, const Options& options, Clock::time_point start) {
    if (first) state.chunks.clear();
    state.chunks.append(chunk);
    if (!last) return {};
    const auto decode_start = Clock::now();
    if (state.snapshots == 0) {
        state.attach_ms = millis_since(state.attach_sent);
        state.snapshot_ns = wall_ns();
    }
    ++state.snapshots;
    state.snapshot_bytes = state.chunks.size();
    {
        // The screen first, from the snapshot's screens alone (the history is
        // stepped over), as a client shows it before its scrollback is ready.
        GhosttyTerminal handle = vt::decode_snapshot_screens(state.chunks.bytes());
        if (handle == nullptr) return Error::other("snapshot: its screens do not decode");
        const Terminal screens(handle, configure_terminal(handle, 0, 0));
        if (state.snapshots == 1) state.screen_decode_ms = millis_since(decode_start);
        state.screens.push_back(draw_screen(active_screen(screens)));
    }
    const std::string& kept = state.screens.back();
    sink.add_uncounted(std::span(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()));
    if (state.snapshots == 1) {
        if (auto flushed = sink.flush(); !flushed) return flushed;
        state.screen_ms = millis_since(start);
        state.screen_ns = wall_ns();
    }
    // Then the whole snapshot, history included, as a client keeping its own
    // scrollback decodes it; a snapshot that fails here ends the attachment.
    const auto whole_start = Clock::now();
    auto terminal = decode_snapshot(state.chunks.bytes());
    if (!terminal) return Error::other("snapshot: " + terminal.error().text());
    if (state.snapshots == 1) state.decode_ms = millis_since(whole_start);
    if (options.snapshot_only) {
        // what the snapshot holds, history included, for the count of its lines
        const std::string text = screen_text(*terminal);
        sink.scan_only(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    if (options.stats && state.snapshots == 1) {
        std::fputs("ready\n", stats_out());
        std::fflush(stats_out());
    }
    return {};
}

// Handles one decoded message other than this session's Output and Snapshot. An
// error ends the attachment.
Result<void> handle_message(proto::Message& message, AttachState& state) {
    if (auto* exited = std::get_if<proto::Exited>(&message)) {
        if (exited->id == state.id) {
            state.exited = true;
            state.status = exited->status;
        }
        return {};
    }
    if (auto* error = std::get_if<proto::Error>(&message)) {
        if (error->req == state.req || error->req == 0) return Error::other(error->message);
    }
    return {};
}

// Reads frames until the session's Exited, a hang-up, or (with --snapshot-only) the
// first snapshot. Output and Snapshot chunks of the session are taken straight from
// the read buffer; every other frame is decoded.
// Reads exactly `n` more bytes onto the end of `chunks`.
Result<void> read_into_chunks(int fd, BigBuffer& chunks, size_t n) {
    chunks.reserve(chunks.size() + n);
    while (n > 0) {
        const ssize_t got = ::read(fd, chunks.data() + chunks.size(), n);
        if (got < 0) {
            if (errno == EINTR && g_hangup == 0) continue;
            return Error::last_os();
        }
        if (got == 0) return Error(ErrorKind::UnexpectedEof, "dera closed the connection");
        chunks.set_size(chunks.size() + static_cast<size_t>(got));
        n -= static_cast<size_t>(got);
    }
    return {};
}

Result<void> stream_session(Client& client, AttachState& state, Sink& sink, const Options& options,
                            Clock::time_point start) {
    BigBuffer& buf = state.received;
    buf.append(client.recv_buf);
    size_t have = buf.size();
    client.recv_buf.clear();
    const int fd = client.reader.get();

    for (;;) {
        size_t pos = 0;
        while (have - pos >= proto::kFrameHeaderSize) {
            const uint32_t length = read_le32(buf.data() + pos);
            if (length == 0 || length > proto::kMaxFrameLength) {
                return Error::invalid_data("bad frame");
            }
            const size_t total = proto::kFrameHeaderSize + length;
            if (have - pos < total) {
                // A snapshot chunk of the session still arriving: the rest of its bytes
                // are read straight into the gathered snapshot.
                constexpr size_t kChunkHead = proto::kFrameHeaderSize + 1 + 9;
                const uint8_t* head = buf.data() + pos;
                if (have - pos >= kChunkHead && head[4] == proto::Snapshot::kWireType &&
                    length >= 10 && read_le32(head + 5) == state.id &&
                    read_le32(head + 10) == length - 10) {
                    const bool first = (head[9] & 2) != 0;
                    const bool last = (head[9] & 1) != 0;
                    if (first) state.chunks.clear();
                    state.chunks.append(std::span(head + kChunkHead, have - pos - kChunkHead));
                    if (auto rest = read_into_chunks(fd, state.chunks, total - (have - pos));
                        !rest) {
                        return g_hangup != 0 ? Result<void>{} : rest;
                    }
                    pos = have;
                    if (auto taken = take_chunk(false, last, {}, state, sink, options, start);
                        !taken) {
                        return taken;
                    }
                    if (options.snapshot_only && state.snapshots > 0) return sink.flush();
                    break;
                }
                if (buf.capacity() < total) {
                    // Make room for the whole frame once the rest has moved down.
                    std::memmove(buf.data(), buf.data() + pos, have - pos);
                    have -= pos;
                    pos = 0;
                    buf.set_size(have);
                    buf.reserve(total);
                }
                break;
            }
            const uint8_t type = buf.data()[pos + proto::kFrameHeaderSize];
            const uint8_t* payload = buf.data() + pos + proto::kFrameHeaderSize + 1;
            const size_t payload_len = length - 1;
            pos += total;
            if (type == proto::Output::kWireType && payload_len >= 8) {
                const uint32_t n = read_le32(payload + 4);
                if (n <= payload_len - 8) {
                    if (read_le32(payload) == state.id) {
                        sink.add(std::span(payload + 8, n));
                        ++state.output_frames;
                    }
                    continue;
                }
            }
            // Snapshot: id, flags (2 first, 1 last), the chunk's length and bytes.
            if (type == proto::Snapshot::kWireType && payload_len >= 9 &&
                read_le32(payload) == state.id) {
                const uint8_t flags = payload[4];
                const uint32_t n = read_le32(payload + 5);
                if (n <= payload_len - 9) {
                    if (auto taken =
                            take_chunk((flags & 2) != 0, (flags & 1) != 0,
                                       std::span(payload + 9, n), state, sink, options, start);
                        !taken) {
                        return taken;
                    }
                    if (options.snapshot_only && state.snapshots > 0) return sink.flush();
                    continue;
                }
            }
            auto message = proto::decode_message(type, std::span(payload, payload_len));
            if (!message) return std::move(message).error();
            if (auto handled = handle_message(*message, state); !handled) return handled;
            if (state.exited || (options.snapshot_only && state.snapshots > 0)) {
                return sink.flush();
            }
        }
        if (auto flushed = sink.flush(); !flushed) return flushed;
        state.screens.clear();
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
        }
        if (g_hangup != 0) return {};
        const ssize_t n = ::read(fd, buf.data() + have, buf.capacity() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error(ErrorKind::UnexpectedEof, "dera closed the connection");
        have += static_cast<size_t>(n);
    }
}

int run_attach(const Options& options) {
    if (options.words.size() != 2 || !options.program.empty()) return usage();
    const auto start = process_start();
    Client connection;
    Client* client = &connection;
    double connected_ms = -1;
    AttachState state;
    // A fresh process touches every page of its buffers for the first time, which on
    // a virtual machine costs more than the copy into them: the buffers are backed
    // while the daemon answers (the receiving one while it accepts the connection,
    // the gathering one while it makes the snapshot), not once the snapshot is on its
    // way.
    auto back_received = [&state, start] {
        state.received = BigBuffer::populated(kReceiveRoom);
        state.buffer_ms = millis_since(start);
    };
    auto id = connect_and_find(connection, options.socket, options.words[1], &connected_ms, start,
                               back_received);
    if (!id) return fail(id.error().text());

    const WindowSize size = terminal_size();
    state.connected_ms = connected_ms;
    state.listed_ms = millis_since(start);
    state.id = *id;
    state.req = client->take_req();
    state.attach_sent = Clock::now();
    auto sent = send_message(*client, proto::Attach{state.req, state.id, size.cols, size.rows,
                                                    size.cell_w, size.cell_h});
    if (!sent) return fail(sent.error().text());
    state.chunks = BigBuffer::populated(kSnapshotRoom);

    Sink sink(STDOUT_FILENO);
    auto streamed = stream_session(*client, state, sink, options, start);
    if (options.stats) {
        std::fprintf(
            stats_out(),
            "stats bytes=%" PRIu64 " markers=%" PRIu64 " highest=%" PRId64 " frames=%" PRIu64
            " snapshots=%" PRIu64 " snapshot_bytes=%" PRIu64 " attach_ms=%.3f snapshot_ns=%" PRId64
            " main_ms=%.3f buffer_ms=%.3f connected_ms=%.3f listed_ms=%.3f screen_decode_ms=%.3f "
            "decode_ms=%.3f "
            "screen_ms=%.3f screen_ns=%" PRId64 " elapsed_ms=%.3f exited=%d first_byte_ns=%" PRId64
            " last_byte_ns=%" PRId64 "\n",
            sink.bytes(), sink.distinct_markers(), sink.highest_marker(), state.output_frames,
            state.snapshots, state.snapshot_bytes, state.attach_ms, state.snapshot_ns,
            std::chrono::duration<double, std::milli>(g_main_entry - start).count(),
            state.buffer_ms, state.connected_ms, state.listed_ms, state.screen_decode_ms,
            state.decode_ms, state.screen_ms, state.screen_ns, millis_since(start),
            state.exited ? 1 : 0, sink.first_byte_ns(), sink.last_byte_ns());
        std::fflush(stats_out());
    }
    if (!streamed) return fail(streamed.error().text());
    return 0;
}

// ---- pty --------------------------------------------------------------------------

int run_pty(const Options& options) {
    if (options.words.size() != 1 || options.program.empty()) return usage();
    const WindowSize size = terminal_size();
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    ws.ws_xpixel = static_cast<unsigned short>(size.cell_w * size.cols);
    ws.ws_ypixel = static_cast<unsigned short>(size.cell_h * size.rows);

    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        return fail(std::string("openpty: ") + std::strerror(errno));
    }
    termios mode{};
    if (::tcgetattr(slave, &mode) == 0) {
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
    }
    std::vector<char*> args;
    for (const auto& word : options.program) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    // The program's clock starts at its fork: what came before (this process's own
    // start, opening the terminal) is the measurer's, not the program's. The program
    // learns the moment (a measuring client reports its own figures from it).
    const auto start = Clock::now();
    const std::string fork_ns = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    ::setenv(kForkTimeVariable, fork_ns.c_str(), 1);
    const pid_t pid = ::fork();
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (slave > 2) ::close(slave);
        ::close(master);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(slave);

    Sink sink(STDOUT_FILENO);
    std::vector<uint8_t> buf(256 * 1024);
    std::string tail;  // the last bytes of the previous read, for a split TEXT
    double first_output_ms = -1;
    double until_ms = -1;
    int64_t until_ns = 0;
    std::string error;
    while (g_hangup == 0) {
        const ssize_t n = ::read(master, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EIO) error = std::string("read: ") + std::strerror(errno);
            break;  // EIO: the last holder of the terminal has gone
        }
        if (n == 0) break;
        if (first_output_ms < 0) {
            first_output_ms = millis_since(start);
            if (options.stats) {
                std::fputs("ready\n", stats_out());
                std::fflush(stats_out());
            }
        }
        const auto piece = std::span<const uint8_t>(buf.data(), static_cast<size_t>(n));
        sink.add(piece);
        if (auto flushed = sink.flush(); !flushed) {
            error = flushed.error().text();
            break;
        }
        if (!options.until.empty()) {
            tail.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            if (tail.find(options.until) != std::string::npos) {
                until_ms = millis_since(start);
                until_ns = wall_ns();
                break;
            }
            if (tail.size() >= options.until.size())
                tail.erase(0, tail.size() - options.until.size() + 1);
        }
    }
    ::kill(-pid, SIGHUP);
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (options.stats) {
        std::fprintf(stats_out(),
                     "stats bytes=%" PRIu64 " markers=%" PRIu64 " highest=%" PRId64
                     " first_output_ms=%.3f until_ms=%.3f until_ns=%" PRId64
                     " elapsed_ms=%.3f first_byte_ns=%" PRId64 " last_byte_ns=%" PRId64 "\n",
                     sink.bytes(), sink.distinct_markers(), sink.highest_marker(), first_output_ms,
                     until_ms, until_ns, millis_since(start), sink.first_byte_ns(),
                     sink.last_byte_ns());
    }
    if (!error.empty()) return fail(error);
    if (!options.until.empty() && until_ms < 0) return fail("never saw " + options.until);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_main_entry = Clock::now();
    auto options = parse_options(argc, argv);
    if (!options || options->words.empty()) return usage();
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction hangup {};
    hangup.sa_handler = on_hangup;
    ::sigemptyset(&hangup.sa_mask);
    hangup.sa_flags = 0;  // no restart: a blocked read returns EINTR
    ::sigaction(SIGHUP, &hangup, nullptr);
    ::sigaction(SIGTERM, &hangup, nullptr);

    if (!options->stats_file.empty()) {
        g_stats_path = options->stats_file;
    }
    const std::string& mode = options->words[0];
    if (mode == "pty") return run_pty(*options);
    if (options->socket.empty()) return fail("--socket PATH is needed");
    if (mode == "new") return run_new(*options);
    if (mode == "attach") return run_attach(*options);
    return usage();
}

// One session whose program writes 64 MiB of coloured text while in-process clients
// (socket pairs, each drained by a reader thread) take everything: the session's
// throughput, and the CPU the daemon side spent per MiB (the process's CPU time minus
// what the reader threads spent themselves; the program runs in its own process).
//
//   session_throughput [MiB] [client counts...]      default: 64 1 8

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "proto/frame.h"
#include "proto/message.h"
#include "pty/spawn.h"
#include "server/connection_writer.h"
#include "server/server.h"
#include "session/session.h"
#include "session/session_io.h"
#include "util/thread.h"

namespace {

using namespace dera;
using Clock = std::chrono::steady_clock;

// The program cats the chunk file once per MiB asked for, so the chunk must be exactly this size
// for the MiB figures to hold.
constexpr size_t kChunkBytes = 1 << 20;

double cpu_seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Covers every thread of this process, user plus system time, including the reader threads and the
// daemon's own threads.
double process_cpu() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage.ru_utime) + cpu_seconds(usage.ru_stime);
}

// Covers only the calling thread; read_client takes it at both ends so its own cost can later be
// subtracted from the process total.
double thread_cpu() {
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One MiB of text in 16 colours and bold, lines of 100 characters or so.
std::string coloured_chunk() {
    std::string out;
    out.reserve(kChunkBytes + 256);
    unsigned line = 0;
    // Whole lines are appended until the string passes 1 MiB, then it is cut to exactly
    // kChunkBytes, so the last line is cut off.
    while (out.size() < kChunkBytes) {
        // The foreground colour cycles through 30 to 37 by line number, and every third line is
        // bold.
        out += "\x1b[" + std::to_string(30 + line % 8) + (line % 3 == 0 ? ";1m" : "m");
        out += "line " + std::to_string(line) + " ";
        for (int w = 0; w < 12; ++w) {
            out += "\x1b[3" + std::to_string((line + static_cast<unsigned>(w)) % 8) + "mword";
            out += std::to_string(w) + " ";
        }
        out += "\x1b[0m\n";
        ++line;
    }
    out.resize(kChunkBytes);
    return out;
}

struct ReaderResult {
    uint64_t output_bytes = 0;
    double cpu = 0;
    bool exited = false;
};

// Reads frames until a read fails, a read yields no frame, or an Exited frame arrives, summing
// each Output payload less 8 bytes.
void read_client(int fd, uint32_t session_id, ReaderResult& result) {
    const double start = thread_cpu();
    for (;;) {
        auto frame = proto::read_frame(fd);
        if (!frame || !frame->has_value()) break;
        if ((*frame)->wire_type == proto::Output::kWireType) {
            result.output_bytes += (*frame)->payload.size() - 8;
        } else if ((*frame)->wire_type == proto::Exited::kWireType) {
            result.exited = true;
            break;
        }
    }
    // result is written only by this thread, and run reads it only after join.
    result.cpu = thread_cpu() - start;
    (void)session_id;
}

bool run(const std::string& chunk_path, unsigned mib, unsigned clients) {
    auto server = std::make_shared<Server>(ServeConfig{}, 1);
    // The shell turns off echo and then cats the chunk file mib times, so the program writes mib
    // MiB in all.
    const std::string script = "stty -echo; i=0; while [ $i -lt " + std::to_string(mib) +
                               " ]; do cat " + chunk_path + "; i=$((i+1)); done";
    const std::vector<std::string> argv = {"/bin/sh", "-c", script};
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "TERM=xterm-256color"};
    auto child = spawn_in_pty(argv[0], argv, env, "/tmp", PtySize{200, 50, 8, 16});
    if (!child) {
        std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
        return false;
    }
    auto terminal = new_terminal(200, 50, 10'000'000);
    if (!terminal) return false;
    SessionSetup setup;
    setup.argv = argv;
    setup.scrollback = 10'000'000;
    // fetch_add hands out a fresh id even if other sessions share the server.
    setup.id = server->next_session_id.fetch_add(1);
    setup.pid = child->pid;
    setup.terminal = std::move(*terminal);
    setup.pty = std::move(child->master);
    auto made = make_session(std::move(setup));
    if (!made) return false;
    auto session = std::move(*made);
    {
        std::lock_guard lock(server->sessions_mutex);
        server->sessions.emplace(session->id, session);
    }

    std::vector<std::thread> readers;
    std::vector<ReaderResult> results(clients);
    std::vector<std::shared_ptr<Connection>> connections;
    for (unsigned c = 0; c < clients; ++c) {
        int fds[2];
        // One end of each pair goes to the daemon-side writer thread, the other to a reader thread
        // here.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        auto connection = std::make_shared<Connection>(c + 1, server->config.output_limit);
        connections.push_back(connection);
        {
            // Every client is attached before start_session_threads is called below.
            std::lock_guard lock(session->mutex);
            session->clients.push_back(connection);
        }
        (void)spawn_detached("dera-c" + std::to_string(c + 1) + "w", kStack128K,
                             [server, connection, fd = UniqueFd(fds[0])]() mutable {
                                 client_writer_loop(server, connection, std::move(fd));
                             });
        // Each reader holds a reference to its own slot; results was sized before the loop, so
        // these references do not move.
        readers.emplace_back([fd = fds[1], id = session->id, &result = results[c]] {
            read_client(fd, id, result);
            ::close(fd);
        });
    }

    // Timing starts just before the session threads start and ends at the last join, so spawning,
    // setup and thread creation are outside it.
    const double cpu_before = process_cpu();
    const auto start = Clock::now();
    if (!start_session_threads(server, session).ok()) return false;
    // A reader ends on Exited or a failed read, so the joins wait until every client has stopped
    // receiving.
    for (auto& reader : readers) reader.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_total = process_cpu() - cpu_before;
    // The send queues are closed only after both the CPU and the wall figures are taken.
    for (auto& connection : connections) close_send_queue(*connection);

    double reader_cpu = 0;
    // least ends as the byte count of the client that received the fewest bytes.
    uint64_t least = UINT64_MAX;
    unsigned stale_clients = 0;
    for (unsigned c = 0; c < clients; ++c) {
        reader_cpu += results[c].cpu;
        least = std::min(least, results[c].output_bytes);
        if (!results[c].exited) std::fprintf(stderr, "client %u saw no Exited\n", c + 1);
    }
    for (auto& connection : connections) stale_clients += is_stale_for(*connection, 1) ? 1 : 0;
    // Throughput divides what the program wrote by wall time. For example, 64 MiB in 2 s gives
    // 32.0 MiB/s.
    const double program_mib = static_cast<double>(mib);
    const double out_mib = static_cast<double>(least) / (1 << 20);
    // For example, 3.0 s of process CPU and 0.5 s in readers give 2.5 s of daemon CPU, 39.1 ms per
    // MiB for 64 MiB.
    const double daemon_cpu = cpu_total - reader_cpu;
    std::printf(
        "clients %u: %.1f MiB written by the program, %.1f MiB received by the slowest client "
        "in %.2f s: %.1f MiB/s; daemon CPU %.2f s (%.1f ms per MiB), readers %.2f s%s\n",
        clients, program_mib, out_mib, wall, program_mib / wall, daemon_cpu,
        daemon_cpu * 1000 / program_mib, reader_cpu,
        stale_clients ? " (some clients went stale)" : "");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned mib = 64;
    std::vector<unsigned> counts;
    // strtoul yields 0 for a non-numeric argument, and the cast then narrows the result to
    // unsigned.
    if (argc > 1) mib = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    for (int i = 2; i < argc; ++i)
        counts.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    // With no counts given, runs use 1 client and then 8 clients.
    if (counts.empty()) counts = {1, 8};

    // mkstemp replaces the trailing X's in place, so it needs a writable array, not a pointer to a
    // literal.
    char path[] = "/tmp/dera-bench-chunk-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 1;
    const std::string chunk = coloured_chunk();
    // The chunk is written once, and every run's shell reads it back mib times.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    ::close(fd);

    bool ok = true;
    // run is evaluated before ok, so every count is run even after one of them fails.
    for (unsigned clients : counts) ok = run(path, mib, clients) && ok;
    ::unlink(path);
    return ok ? 0 : 1;
}

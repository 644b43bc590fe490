// Real programs in real ptys driven by a real session, with socket pairs standing in
// for clients: each attached client has a Connection, its writer thread and the far end of
// the socket, from which the test reads what the daemon sent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "proto/message.h"
#include "pty/spawn.h"
#include "server/connection_writer.h"
#include "server/server.h"
#include "session/session.h"
#include "session/session_io.h"
#include "support/read_message.h"
#include "util/fd.h"
#include "util/thread.h"

namespace dera::test_support {

inline constexpr auto kPatience = std::chrono::seconds(30);

// A client attached to the session: its Connection, as the daemon holds it, and the
// far end of its socket, where the test reads what the daemon sent.
struct AttachedClient {
    std::shared_ptr<Connection> connection;
    UniqueFd peer;  // the client's end of the socket

    // The next message, or none when the stream ended or nothing came in time.
    std::optional<proto::Message> next() { return read_message(peer.get()); }

    // Every message up to and including Exited (or until the stream stops).
    std::vector<proto::Message> until_exited() {
        std::vector<proto::Message> out;
        while (auto message = next()) {
            const bool done = std::holds_alternative<proto::Exited>(*message);
            out.push_back(std::move(*message));
            if (done) break;
        }
        return out;
    }
};

// The Output bytes of the session among the messages, joined.
inline std::string output_text(const std::vector<proto::Message>& messages, uint32_t id) {
    std::string text;
    for (const auto& message : messages) {
        if (const auto* out = std::get_if<proto::Output>(&message); out && out->id == id) {
            text.append(out->data.begin(), out->data.end());
        }
    }
    return text;
}

inline std::optional<proto::Exited> exited_of(const std::vector<proto::Message>& messages) {
    if (messages.empty()) return std::nullopt;
    if (const auto* e = std::get_if<proto::Exited>(&messages.back())) return *e;
    return std::nullopt;
}

// A session running `argv` in an 80x24 pty, registered in its own server; its threads
// start with start(), so clients can attach first.
class SessionRig {
  public:
    explicit SessionRig(std::vector<std::string> argv, ServeConfig config = {},
                        std::optional<HeldInput> held = std::nullopt)
        : server(std::make_shared<Server>(std::move(config), 1)) {
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C",
                                              "TERM=xterm-256color"};
        auto child = spawn_in_pty(argv[0], argv, env, "/tmp", PtySize{80, 24, 0, 0});
        if (!child) {
            ADD_FAILURE() << "spawn: " << child.error().text();
            return;
        }
        auto terminal = new_terminal(80, 24, 1 << 20);
        if (!terminal) {
            ADD_FAILURE() << "terminal: " << terminal.error().text();
            return;
        }
        SessionSetup setup;
        setup.argv = argv;
        setup.scrollback = 1 << 20;
        setup.id = server->next_session_id.fetch_add(1);
        setup.pid = child->pid;
        setup.terminal = std::move(*terminal);
        setup.pty = std::move(child->master);
        setup.held_input = std::move(held);
        auto made = make_session(std::move(setup));
        if (!made) {
            ADD_FAILURE() << "session: " << made.error().text();
            return;
        }
        session = std::move(*made);
        {
            std::lock_guard lock(server->sessions_mutex);
            server->sessions.emplace(session->id, session);
        }
        update_idle_clock(*server);
    }

    ~SessionRig() {
        for (auto& client : clients_) close_send_queue(*client);
        if (session && !started_) ::kill(session->pid, SIGKILL);
    }

    bool ok() const { return session != nullptr; }

    // A client attached to the session, with its writer thread running.
    AttachedClient& attach(uint64_t output_limit = 8u << 20) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const struct timeval patience { static_cast<time_t>(kPatience.count()), 0 };
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        auto connection = std::make_shared<Connection>(next_client_id_++, output_limit);
        {
            std::lock_guard lock(session->mutex);
            session->clients.push_back(connection);
        }
        auto started =
            spawn_detached("dera-c" + std::to_string(connection->id) + "w", kStack128K,
                           [server = server, connection, fd = UniqueFd(fds[0])]() mutable {
                               client_writer_loop(server, connection, std::move(fd));
                           });
        EXPECT_TRUE(started.ok());
        clients_.push_back(connection);
        attached_.push_back(
            std::make_unique<AttachedClient>(AttachedClient{connection, UniqueFd(fds[1])}));
        return *attached_.back();
    }

    void start() {
        started_ = true;
        auto started = start_session_threads(server, session);
        ASSERT_TRUE(started.ok()) << started.error().text();
    }

    // What a client's Input does: queue the bytes for the pty and wake the I/O thread.
    void type(std::string_view text) {
        {
            std::lock_guard lock(session->mutex);
            session->pty_writes.append(
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        }
        wake_session(*session);
    }

    // What Kill with signal 0 does.
    void request_close() {
        {
            std::lock_guard lock(session->mutex);
            session->close_requested = true;
        }
        wake_session(*session);
    }

    // Waits until the session has ended and left the server (the teardown is over).
    bool wait_gone() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!find_session(*server, session->id)) {
                std::lock_guard lock(session->mutex);
                if (session->ended) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::shared_ptr<Server> server;
    std::shared_ptr<Session> session;

  private:
    uint64_t next_client_id_ = 1;
    bool started_ = false;
    std::vector<std::shared_ptr<Connection>> clients_;
    std::vector<std::unique_ptr<AttachedClient>> attached_;
};

inline std::vector<std::string> sh(std::string script) {
    return {"/bin/sh", "-c", std::move(script)};
}

}  // namespace dera::test_support

// A stand-in daemon for tests: a listening socket in a private temporary folder and
// one thread that accepts a single client and plays a script with it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "proto/message.h"
#include "support/read_message.h"
#include "util/fd.h"
#include "util/helpers.h"

namespace dera::testing {

// The daemon's end of one connection.
struct Peer {
    UniqueFd fd;

    // The next message; none when the client has closed its side.
    std::optional<proto::Message> read() { return test_support::read_message(fd.get()); }
    void send(const proto::Message& message) {
        EXPECT_TRUE(send_all(fd.get(), proto::encode_message(message)).ok());
    }
    void send_raw(std::string_view bytes) { EXPECT_TRUE(send_all(fd.get(), bytes).ok()); }
    // Reads the Hello and answers with `welcome`.
    void handshake(const proto::Welcome& welcome) {
        auto hello = read();
        ASSERT_TRUE(hello.has_value());
        ASSERT_TRUE(std::holds_alternative<proto::Hello>(*hello));
        send(welcome);
    }
    // Everything until the client closes its sending side.
    std::string drain() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

inline proto::Welcome test_welcome(uint64_t instance = 0xab12) {
    proto::Welcome w;
    w.version = "0.1.0+test";
    w.pid = 4242;
    w.os = "linux";
    w.host = "testhost";
    w.home = "/home/u";
    w.instance = instance;
    w.caps = 7;
    return w;
}

class FakeDaemon {
  public:
    FakeDaemon() {
        char tmpl[] = "/tmp/dera-fake-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        dir_ = tmpl;
        path_ = dir_ + "/dera.sock";
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
    }
    ~FakeDaemon() {
        if (thread_.joinable()) thread_.join();
        listener_.reset();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    const std::string& path() const { return path_; }

    // Accepts one client (waiting up to 20 s) and runs `script` with it on a thread.
    void serve(std::function<void(Peer&)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd pfd{listener_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 20'000) != 1) {
                ADD_FAILURE() << "no client came";
                return;
            }
            Peer peer{UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))};
            script(peer);
        });
    }
    // Accepts the next client (waiting up to 20 s), for a script that takes more than one.
    Peer accept_one() {
        pollfd pfd{listener_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 20'000) != 1) return Peer{};
        return Peer{UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))};
    }
    // Waits for the script to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::string dir_, path_;
    UniqueFd listener_;
    std::thread thread_;
};

// A listening socket of another user (uid 65534) in a process of its own; needs root.
// It takes one connection and exits with 0 when the client closed it without sending
// a byte and tried no other.
class ForeignDaemon {
  public:
    static constexpr uid_t kUid = 65534;

    ForeignDaemon() {
        char tmpl[] = "/tmp/dera-other-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        dir_ = tmpl;
        path_ = dir_ + "/dera.sock";
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int go[2];
        EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
        int done[2];
        EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(done[1]);
            // The peer credentials of a listening socket are those of its listen().
            if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(10);
            if (::listen(listener.get(), 1) != 0) ::_exit(11);
            (void)!::write(go[1], "x", 1);
            const int conn = ::accept(listener.get(), nullptr, nullptr);
            if (conn < 0) ::_exit(12);
            char buf[16];
            if (::recv(conn, buf, sizeof buf, 0) != 0) ::_exit(13);
            // Once the test is through with its client (finish()), a connection still
            // waiting to be accepted is a second try.
            char byte = 0;
            (void)!::read(done[0], &byte, 1);
            if (::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) ::_exit(15);
            if (::accept(listener.get(), nullptr, nullptr) >= 0) ::_exit(14);
            ::_exit(0);
        }
        char ready = 0;
        EXPECT_EQ(::read(go[0], &ready, 1), 1);
        ::close(go[0]);
        ::close(go[1]);
        ::close(done[0]);
        done_.reset(done[1]);
    }
    ~ForeignDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    ForeignDaemon(const ForeignDaemon&) = delete;
    ForeignDaemon& operator=(const ForeignDaemon&) = delete;

    const std::string& path() const { return path_; }
    // Once the client under test is through: the exit status of the listening process,
    // 0 when it saw exactly one connection, closed without a byte.
    int finish() {
        done_.reset();
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::string dir_, path_;
    UniqueFd done_;
    pid_t pid_ = -1;
};

}  // namespace dera::testing

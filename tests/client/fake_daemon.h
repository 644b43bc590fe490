// A stand-in daemon for tests: a listening socket in a private temporary folder and
// one thread that accepts a single client and plays a script with it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "proto/frame.h"
#include "proto/message.h"
#include "util/fd.h"
#include "util/helpers.h"

namespace dera::testing {

// The daemon's end of one connection.
struct Peer {
    UniqueFd fd;

    // The next message; none when the client has closed its side.
    std::optional<proto::Message> read() {
        auto frame = proto::read_frame(fd.get());
        if (!frame || !frame->has_value()) return std::nullopt;
        auto message = proto::decode_message((*frame)->wire_type, (*frame)->payload);
        if (!message) return std::nullopt;
        return std::move(message).value();
    }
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
    // Waits for the script to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::string dir_, path_;
    UniqueFd listener_;
    std::thread thread_;
};

}  // namespace dera::testing

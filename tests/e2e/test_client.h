// The test suite's own protocol client and a daemon it starts for one test: enough of
// the client side to drive a real `dera serve` through its socket and see every frame
// it sends back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/message.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera::e2e {

// Long enough for a loaded machine; a test that passes never waits this long.
inline constexpr auto kPatience = std::chrono::seconds(20);

class TestClient {
  public:
    // Connects without a handshake.
    static Result<TestClient> connect(const std::string& socket_path);
    // Connects and completes the handshake; the Welcome is kept in `welcome`.
    static Result<TestClient> connect_hello(const std::string& socket_path);

    void send(const proto::Message& message);
    void send_raw(const std::vector<uint8_t>& bytes);
    // Stops sending and receiving (the daemon sees the end of input).
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

    // The next message, or nullopt when the daemon closed the connection or nothing
    // came within `timeout`. `ended()` tells the two apart afterwards.
    std::optional<proto::Message> next(std::chrono::milliseconds timeout = kPatience);
    bool ended() const { return ended_; }

    // Reads until a message of type T arrives for which `pred` holds; the messages
    // skipped on the way are kept in `skipped`.
    template <typename T>
    std::optional<T> wait_for(
        std::function<bool(const T&)> pred = [](const T&) { return true; },
        std::chrono::milliseconds timeout = kPatience) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto message = next(left);
            if (!message) return std::nullopt;
            if (auto* m = std::get_if<T>(&*message); m && pred(*m)) return *m;
            skipped.push_back(std::move(*message));
        }
    }

    // Waits until the daemon closes the connection; false when it stays open.
    bool wait_closed(std::chrono::milliseconds timeout = kPatience);

    std::optional<proto::Welcome> welcome;
    std::vector<proto::Message> skipped;

  private:
    explicit TestClient(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    bool ended_ = false;
};

// A session's screen and output as a client sees them: the snapshot's bytes put back
// together, then every Output after it.
struct SessionView {
    uint32_t id = 0;
    std::vector<uint8_t> snapshot;
    bool snapshot_done = false;
    int snapshots = 0;                // complete snapshots received
    std::vector<std::string> events;  // "snapshot", "output N", "exited" in arrival order
    std::string output;
    std::optional<int32_t> exit_status;
    std::vector<proto::Resized> resized;
    std::vector<proto::Info> infos;

    // Takes one message; false when it was not about this session.
    bool take(const proto::Message& message);
};

// Reads messages into `view` until `done` holds or the time runs out.
bool follow(TestClient& client, SessionView& view, const std::function<bool()>& done,
            std::chrono::milliseconds timeout = kPatience);

// One `dera serve` process with a socket in a private temporary folder of its own; it is
// killed and its folder removed when the object goes.
class TestDaemon {
  public:
    // Starts the daemon with `--idle-exit idle_exit` and waits until its ready descriptor
    // says "1". `extra_env` entries ("NAME=value") replace or join those of its environment.
    // With `socket_path` the daemon serves that socket, in a folder the caller owns;
    // otherwise a fresh private folder of its own. A daemon that is not ready gives its
    // ready descriptor's text as the error.
    static Result<std::unique_ptr<TestDaemon>> start(const std::string& idle_exit = "never",
                                                     std::vector<std::string> extra_env = {},
                                                     const std::string& socket_path = "");
    ~TestDaemon();
    TestDaemon(const TestDaemon&) = delete;
    TestDaemon& operator=(const TestDaemon&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& socket_path() const { return socket_; }
    pid_t pid() const { return pid_; }
    // Everything the daemon has logged so far.
    std::string log() const;
    // Waits until the log holds `text`.
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = kPatience) const;
    // Waits for the daemon to end by itself; its raw wait status, or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience);

  private:
    TestDaemon() = default;
    std::string folder_;  // removed at the end when the daemon made it
    bool own_folder_ = false;
    std::string socket_;
    std::string log_path_;
    pid_t pid_ = -1;
};

// The executable under test.
std::string dera_executable();

// A daemon started as `TestDaemon::start` does; a daemon that does not start is a test
// failure and gives nullptr.
std::unique_ptr<TestDaemon> start_daemon(const std::string& idle_exit = "never",
                                         std::vector<std::string> extra_env = {});

// A client that has exchanged Hello and Welcome with `daemon`; a failure is a test failure.
TestClient connect(const TestDaemon& daemon);

}  // namespace dera::e2e

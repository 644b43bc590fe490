// A stand-in for a Kestle host's Tasks API: a Unix socket in a temporary folder that
// records every raw request and answers each with the next scripted first line. Two
// unfriendly modes: one that never accepts (its backlog is kept full, so a connect
// waits), and one that accepts and then answers a byte at a time without ever ending
// the line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace dera::test {

class FakeTasksApi {
  public:
    enum class Mode { Answer, NeverAccept, Trickle };

    explicit FakeTasksApi(Mode mode = Mode::Answer) : mode_(mode) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dera-kestle-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        folder_ = pattern;
        path_ = folder_ + "/api.sock";

        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un addr = address();
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), mode == Mode::NeverAccept ? 0 : 16) != 0) {
            ADD_FAILURE() << "fake Tasks API: " << std::strerror(errno);
        }
        if (mode == Mode::NeverAccept) {
            // A backlog of 0 holds one waiting connection; with it taken, connect waits.
            filler_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            (void)::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
        stop_read_.reset(ends[0]);
        stop_write_.reset(ends[1]);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeTasksApi() {
        if (thread_.joinable()) {
            (void)!::write(stop_write_.get(), "x", 1);
            thread_.join();
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    FakeTasksApi(const FakeTasksApi&) = delete;
    FakeTasksApi& operator=(const FakeTasksApi&) = delete;

    const std::string& path() const { return path_; }

    // The first lines of the next replies, in order; once they run out the last one
    // is repeated (an empty script answers "HTTP/1.1 200 OK"). An empty line closes
    // the connection without a reply.
    void script(std::vector<std::string> first_lines) {
        std::lock_guard lock(mutex_);
        script_.assign(first_lines.begin(), first_lines.end());
    }

    // Every request received so far, as raw bytes.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until at least `n` requests have come.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    }

  private:
    sockaddr_un address() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }

    bool stopped(int timeout_ms) const {
        pollfd fd{stop_read_.get(), POLLIN, 0};
        return ::poll(&fd, 1, timeout_ms) > 0;
    }

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            record(read_request(peer.get()));
            if (mode_ == Mode::Trickle) {
                // One byte of a status line every 50 ms, never a line end.
                for (const std::string line = "HTTP/1.1 200 OK and on and on";;) {
                    for (const char c : line) {
                        if (::send(peer.get(), &c, 1, MSG_NOSIGNAL) != 1 || stopped(50)) return;
                    }
                }
            }
            const std::string line = next_line();
            if (line.empty()) continue;
            const std::string reply = line + "\r\nContent-Length: 0\r\n\r\n";
            (void)::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    // The head and the body its Content-Length announces, or what came in 2 s.
    static std::string read_request(int fd) {
        std::string request;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            const size_t head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t length = 0;
                const size_t at = request.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) {
                    length = std::stoul(request.substr(at + 16));
                }
                if (request.size() >= head_end + 4 + length) break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        return request;
    }

    void record(std::string request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        changed_.notify_all();
    }

    std::string next_line() {
        std::lock_guard lock(mutex_);
        if (script_.empty()) return "HTTP/1.1 200 OK";
        std::string line = script_.front();
        if (script_.size() > 1) script_.pop_front();
        return line;
    }

    const Mode mode_;
    std::string folder_;
    std::string path_;
    UniqueFd listener_;
    UniqueFd filler_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> script_;
    std::vector<std::string> requests_;
};

}  // namespace dera::test

// A small HTTP/1.1 server of the test suite's own, on 127.0.0.1 and a port of the
// system's choosing, for the real `curl` to post to. It records every request and
// answers each with the next scripted reply: a status, after a delay, or never (the
// connection is held open until the server goes). One thread accepts, one thread per
// connection answers; the destructor stops and joins them all.
//
// Also here: the environment a test gives curl (a temporary HOME, no proxy), so that no
// test ever reaches past this machine or reads the developer's own ~/.curlrc.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dera::testing {

// One request as the server read it.
struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // The value of the last header of this name (ASCII case ignored); none when absent.
    std::optional<std::string> header(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto& [key, value] : headers) {
            if (same_ignoring_case(key, name)) found = value;
        }
        return found;
    }

    static bool same_ignoring_case(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            };
            if (lower(a[i]) != lower(b[i])) return false;
        }
        return true;
    }
};

// How the server answers one request.
struct HttpReply {
    int status = 200;
    std::chrono::milliseconds delay{0};  // before the answer
    bool hang = false;                   // never answer; hold the connection open

    static HttpReply with_status(int status) { return HttpReply{status, {}, false}; }
    static HttpReply after(std::chrono::milliseconds delay, int status = 200) {
        return HttpReply{status, delay, false};
    }
    static HttpReply never() { return HttpReply{200, {}, true}; }
};

class HttpServer {
  public:
    HttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            return;  // port() stays 0: the test sees the failure
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HttpServer() {
        if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);  // every poll on the read end wakes
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& t : handlers) t.join();
        if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}", the server part of a topic URL.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replies for the next requests, in order; once they are used up, `fallback`.
    void script(std::vector<HttpReply> replies) {
        std::lock_guard lock(mutex_);
        script_.assign(replies.begin(), replies.end());
    }
    void set_fallback(HttpReply reply) {
        std::lock_guard lock(mutex_);
        fallback_ = reply;
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until at least `count` requests have come in, or `limit` has passed; gives
    // what came in either way.
    std::vector<HttpRequest> wait_for_requests(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
        return requests_;
    }

  private:
    static constexpr size_t kMaxRequest = 4 << 20;

    bool stopping(int timeout_ms) const {
        pollfd p{stop_pipe_[0], POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0;
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, fd] {
                serve_one(fd);
                ::close(fd);
            });
        }
    }

    // Reads until `done` says the bytes hold what is wanted; false at the end, on an
    // error or when the server stops.
    template <typename Done>
    bool read_until(int fd, std::string& data, Done done) {
        while (!done()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            char buf[16384];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || data.size() > kMaxRequest) return false;
            data.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    static void write_text(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    void serve_one(int fd) {
        std::string data;
        if (!read_until(fd, data, [&] { return data.find("\r\n\r\n") != std::string::npos; })) {
            return;
        }
        const size_t head_end = data.find("\r\n\r\n");
        HttpRequest request;
        std::string_view head(data.data(), head_end);
        size_t line_end = head.find("\r\n");
        const std::string_view first = head.substr(0, line_end);
        const size_t sp1 = first.find(' ');
        const size_t sp2 = first.find(' ', sp1 + 1);
        request.method = std::string(first.substr(0, sp1));
        request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t content_length = 0;
        bool expect_continue = false;
        while (line_end != std::string_view::npos) {
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            const std::string_view line = head.substr(0, line_end);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (HttpRequest::same_ignoring_case(name, "content-length")) {
                content_length = std::stoul(std::string(value));
            }
            if (HttpRequest::same_ignoring_case(name, "expect")) expect_continue = true;
            request.headers.emplace_back(std::move(name), std::string(value));
        }
        if (content_length > kMaxRequest) return;
        if (expect_continue && data.size() < head_end + 4 + content_length) {
            write_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (!read_until(fd, data, [&] { return data.size() >= head_end + 4 + content_length; })) {
            return;
        }
        request.body = data.substr(head_end + 4, content_length);

        HttpReply reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            if (script_.empty()) {
                reply = fallback_;
            } else {
                reply = script_.front();
                script_.pop_front();
            }
        }
        changed_.notify_all();

        if (reply.hang) {
            (void)stopping(-1);
            return;
        }
        if (reply.delay.count() > 0 && stopping(static_cast<int>(reply.delay.count()))) return;
        write_text(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                           " Scripted\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                           "Connection: close\r\n\r\nok");
    }

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> handlers_;
    std::deque<HttpReply> script_;
    HttpReply fallback_;
    std::vector<HttpRequest> requests_;
};

// Sets this process's environment for runs of the real curl: HOME (and CURL_HOME,
// XDG_CONFIG_HOME) at `home`, and no proxy of any kind, so that requests to 127.0.0.1
// go straight to the test's server. Restores nothing: call it from a test fixture
// whose tests all want it.
inline void isolate_curl_environment(const std::filesystem::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CURL_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

}  // namespace dera::testing

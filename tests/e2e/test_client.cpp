/*
 * Starts the executable under test as a daemon and talks to it over its unix socket for end-to-end
 * tests. TestDaemon::start forks and execs the daemon with its stderr in a log file, then waits on
 * a pipe for its readiness text; the destructor checks that log, kills and reaps the process and
 * removes its folder. TestClient polls with a deadline before reading each frame, and a failed
 * read marks the connection ended. SessionView sorts frames by session id, and follow feeds it
 * until a condition holds, keeping frames for other sessions in the client's skipped list.
 */
#include "e2e/test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proto/message_render.h"
#include "support/read_message.h"
#include "util/helpers.h"

// Read by TestDaemon::start to give the child this process's environment, with extra_env entries
// replacing those of the same name.
extern char** environ;

namespace dera::e2e {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Clamped at zero: a negative count passed to poll would wait with no limit instead of returning
// at once.
milliseconds left_until(steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    return left.count() < 0 ? milliseconds(0) : left;
}

// After an EINTR the poll is retried with only the time still left, so interruptions never stretch
// the total wait.
bool wait_readable(int fd, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

Result<TestClient> TestClient::connect(const std::string& socket_path) {
    auto fd = connect_unix_stream(socket_path);
    if (!fd) return std::move(fd).error();
    // A frame that starts arriving is never left half-read for ever.
    timeval tv{20, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return TestClient(std::move(*fd));
}

// The first frame after Hello must be a Welcome; any other frame becomes an error naming it.
Result<TestClient> TestClient::connect_hello(const std::string& socket_path) {
    auto client = connect(socket_path);
    if (!client) return client;
    client->send(proto::Hello{0, "e2e"});
    auto message = client->next();
    // Either no frame came within kPatience or the connection ended.
    if (!message) return Error::other("no answer to Hello");
    auto* welcome = std::get_if<proto::Welcome>(&*message);
    if (welcome == nullptr) {
        return Error::other("Hello answered with " + proto::render_message(*message));
    }
    client->welcome = *welcome;
    return client;
}

void TestClient::send(const proto::Message& message) {
    send_raw(proto::encode_message(message));
}

void TestClient::send_raw(const std::vector<uint8_t>& bytes) {
    // Sends nothing after close(), and a failed write is not reported to the caller.
    if (fd_.valid()) (void)send_all(fd_.get(), std::span<const uint8_t>(bytes));
}

// A timeout leaves ended_ false; only a failed read_message sets it, and from then on every call
// returns nullopt at once.
std::optional<proto::Message> TestClient::next(milliseconds timeout) {
    if (!fd_.valid() || ended_) return std::nullopt;
    if (!wait_readable(fd_.get(), timeout)) return std::nullopt;
    auto message = test_support::read_message(fd_.get());
    if (!message) ended_ = true;
    return message;
}

// Drains frames into skipped until the read fails; false when the deadline passes or a wait times
// out with the connection still open.
bool TestClient::wait_closed(milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (!ended_) {
        auto left = left_until(deadline);
        if (left.count() == 0) return false;
        auto message = next(left);
        if (message)
            skipped.push_back(std::move(*message));
        else if (!ended_)
            return false;
    }
    return true;
}

// Snapshot chunks pile up until the one marked last. A chunk marked first discards any earlier
// bytes, so chunks first, middle and last give one snapshot and raise snapshots by one only at the
// third.
bool SessionView::take(const proto::Message& message) {
    if (auto* s = std::get_if<proto::Snapshot>(&message); s && s->id == id) {
        if (s->first) {
            snapshot.clear();
            snapshot_done = false;
        }
        snapshot.insert(snapshot.end(), s->chunk.begin(), s->chunk.end());
        if (s->last) {
            snapshot_done = true;
            ++snapshots;
            events.push_back("snapshot");
        }
        return true;
    }
    if (auto* o = std::get_if<proto::Output>(&message); o && o->id == id) {
        output.append(o->data.begin(), o->data.end());
        events.push_back("output " + std::to_string(o->data.size()));
        return true;
    }
    if (auto* e = std::get_if<proto::Exited>(&message); e && e->id == id) {
        exit_status = e->status;
        events.push_back("exited");
        return true;
    }
    if (auto* r = std::get_if<proto::Resized>(&message); r && r->id == id) {
        resized.push_back(*r);
        return true;
    }
    if (auto* i = std::get_if<proto::Info>(&message); i && i->id == id) {
        infos.push_back(*i);
        return true;
    }
    return false;
}

// When the connection ends, the result is done() itself, so a condition such as client.ended()
// counts as met.
bool follow(TestClient& client, SessionView& view, const std::function<bool()>& done,
            milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (!done()) {
        auto left = left_until(deadline);
        if (left.count() == 0) return false;
        auto message = client.next(left);
        if (!message) return done();
        if (!view.take(*message)) client.skipped.push_back(std::move(*message));
    }
    return true;
}

std::string dera_executable() {
    return DERA_E2E_EXE;
}

// A failed start is recorded as a non-fatal failure, and nullptr is returned for the caller to
// assert on.
std::unique_ptr<TestDaemon> start_daemon(const std::string& idle_exit,
                                         std::vector<std::string> extra_env) {
    auto daemon = TestDaemon::start(idle_exit, std::move(extra_env));
    EXPECT_TRUE(daemon.ok()) << (daemon ? "" : daemon.error().text());
    return daemon ? std::move(*daemon) : nullptr;
}

TestClient connect(const TestDaemon& daemon) {
    auto client = TestClient::connect_hello(daemon.socket_path());
    if (!client) ADD_FAILURE() << client.error().text();
    return std::move(*client);
}

Result<std::unique_ptr<TestDaemon>> TestDaemon::start(const std::string& idle_exit,
                                                      std::vector<std::string> extra_env,
                                                      const std::string& socket_path) {
    std::unique_ptr<TestDaemon> daemon(new TestDaemon());
    // With no socket path given, the daemon gets a fresh mkdtemp folder that it owns, and the
    // destructor deletes that folder.
    if (socket_path.empty()) {
        char folder[] = "/tmp/dera-e2e-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return Error::last_os();
        daemon->folder_ = folder;
        daemon->own_folder_ = true;
        daemon->socket_ = daemon->folder_ + "/d.sock";
        daemon->log_path_ = daemon->folder_ + "/stderr.log";
    } else {
        daemon->socket_ = socket_path;
        daemon->folder_ = std::filesystem::path(socket_path).parent_path().string();
        // The test's pid goes into the log name, so two runs given the same socket path keep
        // separate logs.
        daemon->log_path_ = socket_path + "." + std::to_string(::getpid()) + ".stderr";
    }

    int ready[2];
    // Both ends are close-on-exec, so only the write end reaches the daemon: the child clears the
    // flag on it alone just before execve.
    if (::pipe2(ready, O_CLOEXEC) != 0) return Error::last_os();
    UniqueFd ready_read(ready[0]);
    UniqueFd ready_write(ready[1]);

    const std::string& log_path = daemon->log_path_;
    std::string exe = dera_executable();
    std::string ready_text = std::to_string(ready_write.get());
    std::vector<std::string> args = {exe,           "serve",   "--socket",   daemon->socket_,
                                     "--idle-exit", idle_exit, "--ready-fd", ready_text};
    std::vector<std::string> env;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(*e);
        if (!replaced) env.emplace_back(*e);
    }
    for (auto& e : extra_env) env.push_back(std::move(e));
    // The argv and environment arrays are built before fork, so the child only calls open, dup2,
    // fcntl and execve.
    std::vector<char*> argv_c;
    for (auto& a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    std::vector<char*> env_c;
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return Error::last_os();
    // stdin comes from /dev/null and stdout and stderr go to the log; any failure there ends the
    // child with status 127.
    if (pid == 0) {
        int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (log_fd < 0 || null_fd < 0) ::_exit(127);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::fcntl(ready[1], F_SETFD, 0);
        ::execve(exe.c_str(), argv_c.data(), env_c.data());
        ::_exit(127);
    }
    daemon->pid_ = pid;
    // The parent's copy of the write end must be closed, or read would never see end of file and
    // the loop would only stop at the deadline.
    ready_write.reset();

    std::string said;
    auto deadline = steady_clock::now() + kPatience;
    // Reads until end of file, a read error or kPatience; an EINTR from read is retried.
    for (;;) {
        if (!wait_readable(ready_read.get(), left_until(deadline))) break;
        char buf[256];
        ssize_t n = ::read(ready_read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    // Only exactly "1" means ready. Returning an error destroys daemon, which kills and reaps the
    // child; with nothing read, the error carries the daemon's log instead.
    if (said != "1") {
        return Error::other(said.empty() ? "daemon not ready; log: " + daemon->log() : said);
    }
    return daemon;
}

TestDaemon::~TestDaemon() {
    // A sanitizer's report in the daemon fails the test that ran it.
    const std::string logged = log();
    // The log is searched before the kill, and each report found is shown with up to 4000
    // characters from where it starts.
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:",
                               "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer"}) {
        const size_t at = logged.find(report);
        if (at != std::string::npos)
            ADD_FAILURE() << "the daemon reported: " << logged.substr(at, 4000);
    }
    // pid_ is -1 once wait_exit has reaped the daemon, so a reused pid is never killed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (own_folder_) std::filesystem::remove_all(folder_, ec);
}

// Rereads the whole file on every call; the result is empty when the file can't be opened.
std::string TestDaemon::log() const {
    std::ifstream in(log_path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Polls every 20 ms and checks once more after each sleep, until the deadline passes.
bool TestDaemon::wait_log(const std::string& text, milliseconds timeout) const {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// Polls with WNOHANG every 20 ms. A reaped daemon sets pid_ to -1; a waitpid error other than
// EINTR gives nullopt at once.
std::optional<int> TestDaemon::wait_exit(milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace dera::e2e

/*
 * Tests how the daemon judges a client on its Unix socket: whether the peer's /proc status shows
 * NoNewPrivs, whether the peer runs as the same user, and how refused sandboxed peers are answered
 * and logged. no_new_privs_in_status and proc_no_new_privs give 0 for an exact "0", 2 when the
 * line or the process is missing, and 1 otherwise. check_peer combines the peer's value with the
 * daemon's own into Admit, Refuse or Drop. Peers are real forked processes connected to a
 * Listener, so their credentials and /proc entries are genuine, and a ManualClock drives
 * RefusalLogLimiter so its once-a-minute logging is checked without waiting.
 */
#include "server/startup/peer_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/helpers.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using test_support::ScratchDir;

TEST(NoNewPrivs, StatusLineTable) {
    struct Case {
        const char* status;
        uint8_t expected;
    };
    // Only a line that begins exactly with "NoNewPrivs:" counts, with case and leading space
    // mattering. Its value, trimmed of white space, must be exactly "0" to give 0; any other
    // value, the empty one included, gives 1.
    const Case cases[] = {
        {"Name:\tbash\nNoNewPrivs:\t0\nSeccomp:\t0\n", 0},
        {"Name:\tbwrap\nNoNewPrivs:\t1\nSeccomp:\t2\n", 1},
        {"NoNewPrivs:   0   \n", 0},  // white space around the value
        {"NoNewPrivs:\t0\r\n", 0},
        {"NoNewPrivs:", 1},  // an empty value is not "0"
        {"NoNewPrivs:\t00", 1},
        {"NoNewPrivs:\t0 1", 1},
        {"NoNewPrivs:\t1\nNoNewPrivs:\t0\n", 1},  // the first line counts
        {"Name:\tbash\nSeccomp:\t0\n", 2},        // no such line
        {"noNewPrivs:\t0\n", 2},
        {" NoNewPrivs:\t0\n", 2},
        {"NoNewPriv", 2},
        {"", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(no_new_privs_in_status(c.status), c.expected) << c.status;
    }
}

TEST(NoNewPrivs, ReadsProcStatus) {
    // The expected value is what the kernel reports for this process, since the test may itself
    // run under NoNewPrivs.
    const uint8_t own = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 1 : 0;
    EXPECT_EQ(proc_no_new_privs("self"), own);
    EXPECT_EQ(proc_no_new_privs(std::to_string(::getpid())), own);
    EXPECT_EQ(self_no_new_privs(), own);
    // No process has this pid, so its status cannot be read and the answer is 2.
    EXPECT_EQ(proc_no_new_privs("2147483647"), 2);  // no such process
}

// A listening socket in a scratch folder that any user may reach.
struct Listener {
    ScratchDir scratch;
    std::string path = scratch / "peer.sock";
    UniqueFd fd;

    // 0711 on the folder lets other users pass through to the socket without listing the folder,
    // and 0666 on the socket lets them connect; OtherUser peers need both.
    Listener() {
        ::chmod(scratch.path().c_str(), 0711);
        fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than sun_path keeps the path NUL-terminated by the zeroed addr.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        ::chmod(path.c_str(), 0666);
    }
};

// A peer process that prepares itself, connects and then waits until it is told to go.
struct Peer {
    pid_t pid = -1;
    UniqueFd go;  // closing it lets the peer end
    UniqueFd accepted;

    // Closing go gives the peer end of file on its read so it exits, and waitpid then reaps it. In
    // the other order, waitpid would block for good.
    ~Peer() {
        go.reset();
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

enum class PeerKind { Plain, Sandboxed, OtherUser };

void start_peer(Peer& peer, Listener& listener, PeerKind kind) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The child prepares itself before it connects, so the credentials and NoNewPrivs the daemon
    // checks belong to the prepared peer.
    peer.pid = ::fork();
    if (peer.pid == 0) {
        ::close(fds[1]);
        if (kind == PeerKind::Sandboxed && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            ::_exit(2);
        }
        if (kind == PeerKind::OtherUser && ::setresuid(12345, 12345, 12345) != 0) ::_exit(2);
        if (!connect_unix_stream(listener.path).ok()) ::_exit(3);
        // The peer stays alive, blocked on this read, so its /proc entry exists while the checks
        // run.
        char byte;
        (void)!::read(fds[0], &byte, 1);
        ::_exit(0);
    }
    ::close(fds[0]);
    peer.go.reset(fds[1]);
    // Accepting in the parent gives the descriptor that check_peer inspects.
    peer.accepted.reset(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.accepted.valid());
}

bool test_runs_sandboxed() {
    return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
}

TEST(CheckPeer, SameUserOutsideSandboxIsAdmitted) {
    if (test_runs_sandboxed()) GTEST_SKIP() << "the test itself runs with NoNewPrivs";
    Listener listener;
    Peer peer;
    start_peer(peer, listener, PeerKind::Plain);
    // The second argument stands for the daemon's own reading; a plain same-user peer is admitted
    // whatever it is.
    for (uint8_t daemon : {0, 1, 2}) {
        EXPECT_EQ(check_peer(peer.accepted.get(), daemon), PeerVerdict::Admit) << int(daemon);
    }
}

TEST(CheckPeer, SandboxedPeerIsRefusedOnlyByAnUnsandboxedDaemon) {
    Listener listener;
    Peer peer;
    start_peer(peer, listener, PeerKind::Sandboxed);
    EXPECT_EQ(proc_no_new_privs(std::to_string(peer.pid)), 1);
    // Only a daemon reading 0 refuses a peer that reads 1.
    EXPECT_EQ(check_peer(peer.accepted.get(), 0), PeerVerdict::Refuse);
    // A daemon that is itself sandboxed, or cannot tell, tests nobody.
    EXPECT_EQ(check_peer(peer.accepted.get(), 1), PeerVerdict::Admit);
    EXPECT_EQ(check_peer(peer.accepted.get(), 2), PeerVerdict::Admit);
}

TEST(CheckPeer, PeerWhoseStatusIsGoneIsRefused) {
    Listener listener;
    Peer peer;
    start_peer(peer, listener, PeerKind::Plain);
    // Letting the peer exit and reaping it removes its /proc entry while the accepted socket stays
    // open, so the peer's status reads as 2.
    peer.go.reset();
    ASSERT_EQ(::waitpid(peer.pid, nullptr, 0), peer.pid);
    // Setting pid to -1 keeps ~Peer from waiting for it a second time.
    const pid_t gone = std::exchange(peer.pid, -1);
    ASSERT_EQ(proc_no_new_privs(std::to_string(gone)), 2);
    // An unreadable peer status is treated like a sandboxed peer: refused by a daemon reading 0,
    // admitted by one reading 1.
    EXPECT_EQ(check_peer(peer.accepted.get(), 0), PeerVerdict::Refuse);
    EXPECT_EQ(check_peer(peer.accepted.get(), 1), PeerVerdict::Admit);
}

TEST(CheckPeer, AnotherUserIsDroppedWhateverTheSandbox) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Listener listener;
    Peer peer;
    start_peer(peer, listener, PeerKind::OtherUser);
    auto cred = peer_credentials(peer.accepted.get());
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->uid, 12345u);
    for (uint8_t daemon : {0, 1, 2}) {
        // A different uid is dropped whatever the daemon's own reading.
        EXPECT_EQ(check_peer(peer.accepted.get(), daemon), PeerVerdict::Drop) << int(daemon);
    }
}

TEST(CheckPeer, NotASocketIsDropped) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    // A pipe has no peer credentials, so it is dropped.
    EXPECT_EQ(check_peer(a.get(), 0), PeerVerdict::Drop);
}

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function reads now through this, so the ManualClock must outlive any limiter
    // holding it.
    RefusalLogLimiter::Clock clock() {
        return [this] { return now; };
    }
};

TEST(RefusalLogLimiter, AtMostOnceAMinute) {
    ManualClock clock;
    RefusalLogLimiter limiter(clock.clock());
    struct Step {
        std::chrono::milliseconds at;
        bool logged;
    };
    // A refusal that is not logged does not move the instant: 30 s in, nothing is logged,
    // and 60 s counts from the first refusal.
    const Step steps[] = {
        {0ms, true},   {1ms, false}, {30s, false}, {59999ms, false}, {60s, true},
        {119s, false}, {120s, true}, {600s, true}, {600s, false},
    };
    // The steps run in order against one limiter; the second step at 600 s shows that a second
    // refusal at the same instant is held back.
    for (const Step& step : steps) {
        clock.now = std::chrono::steady_clock::time_point{} + step.at;
        EXPECT_EQ(limiter.should_log(), step.logged) << step.at.count() << " ms";
    }
}

// Reads until end of file or, on a nonblocking descriptor, until read fails with nothing left.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping occurrences too.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// The exact frame: length 87, type 3, req 0, code 7 and the 76-byte text.
std::string expected_refusal_frame() {
    // The 15 header bytes plus the text make up the 91 bytes asserted below.
    std::string frame("\x57\x00\x00\x00\x03\x00\x00\x00\x00\x07\x00\x4c\x00\x00\x00", 15);
    frame += "dera doesn't take clients from inside a sandbox: its sessions run outside it";
    return frame;
}

TEST(RefuseSandboxedPeer, TenPeersOneLogLineEightKept) {
    int log_fds[2];
    // O_NONBLOCK lets drain stop at the end of what was logged instead of blocking, since
    // log_write stays open.
    ASSERT_EQ(::pipe2(log_fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd log_read(log_fds[0]);
    UniqueFd log_write(log_fds[1]);

    ManualClock clock;
    RefusalLogLimiter limiter(clock.clock());
    RefusedPeers refused;
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 10; ++i) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        clients.emplace_back(pair[0]);
        // The refusals come one second apart, so all ten fall within a minute of the first and
        // only the first is logged.
        refuse_sandboxed_peer(UniqueFd(pair[1]), refused, limiter, log_write.get());
        clock.now += 1s;
    }
    // With ten refused and the oldest two pushed out, the count below expects kMaxKept to be 8.
    EXPECT_EQ(refused.size(), RefusedPeers::kMaxKept);

    const std::string frame = expected_refusal_frame();
    ASSERT_EQ(frame.size(), 91u);
    for (size_t i = 0; i < clients.size(); ++i) {
        // The whole refusal, then end of file: the daemon's side is shut for writing.
        EXPECT_EQ(drain(clients[i].get()), frame) << i;
        // The first two were pushed out and closed; the others are still held open.
        const bool closed = i < 2;
        // send fails once the daemon has closed its side; MSG_NOSIGNAL turns that SIGPIPE into an
        // error return. Kept peers are only shut for writing, so send to them succeeds.
        const ssize_t sent = ::send(clients[i].get(), "x", 1, MSG_NOSIGNAL);
        EXPECT_EQ(sent < 0, closed) << i;
    }

    const std::string log = drain(log_read.get());
    // The logged pid is the peer's, and for a socketpair that is this test process.
    const std::string line = " ruxd: refused a client in a sandbox (pid " +
                             std::to_string(::getpid()) + "); its sessions would run outside it\n";
    EXPECT_EQ(count_of(log, line), 1u) << log;
    // The 24 bytes beyond the line are the one timestamp in front of it.
    EXPECT_EQ(log.size(), 24 + line.size()) << log;  // one timestamp, one line

    // 60 s after the last logged refusal the limiter allows a line again, so the eleventh refusal
    // adds one more.
    clock.now += 60s;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd last_client(pair[0]);
    refuse_sandboxed_peer(UniqueFd(pair[1]), refused, limiter, log_write.get());
    EXPECT_EQ(count_of(drain(log_read.get()), line), 1u);
}

}  // namespace
}  // namespace dera

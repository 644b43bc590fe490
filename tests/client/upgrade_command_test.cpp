// `dera upgrade` against a stand-in daemon: every way the request can end, the
// reconnect that checks it is the same daemon, and the statuses 0, 1 and 3.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "client/fake_daemon.h"
#include "client/upgrade_request.h"
#include "main/run_dera.h"
#include "util/version.h"

namespace dera {
namespace {

using testing::FakeDaemon;
using testing::Peer;
using testing::run_dera;
using testing::test_welcome;

// The old daemon's side up to the Upgrade: the handshake and a List of two sessions.
std::optional<proto::Upgrade> take_upgrade(Peer& peer, const proto::Welcome& welcome) {
    // The daemon side expects the client to open with a List after the handshake. It answers with
    // a Sessions that reuses the List's req and holds two sessions, ids 1 and 2, which the success
    // output reports as "2 session(s) kept". Any missing or unexpected message yields nullopt, so
    // the serve callback returns early and the test fails on its output checks.
    peer.handshake(welcome);
    auto list = peer.read();
    if (!list || !std::holds_alternative<proto::List>(*list)) return std::nullopt;
    proto::Sessions sessions{std::get<proto::List>(*list).req, {}};
    sessions.sessions.resize(2);
    sessions.sessions[0].id = 1;
    sessions.sessions[1].id = 2;
    peer.send(sessions);
    auto upgrade = peer.read();
    if (!upgrade || !std::holds_alternative<proto::Upgrade>(*upgrade)) return std::nullopt;
    return std::get<proto::Upgrade>(*upgrade);
}

// An Error whose text starts with "not a request" gives status 3 and the too-old message, whether
// it carries the Upgrade's req or 0. Any other Error text is a refusal: status 1, with the
// daemon's text quoted.
TEST(UpgradeCommand, RefusalsAndTooOldDaemons) {
    struct Case {
        const char* name;
        bool own_req;  // the Error carries the Upgrade's req (else 0)
        std::string text;
        int status;
        std::string err;
    };
    const std::string too_old =
        "dera: the running ruxd (0.1.0+test) is too old to hand its sessions over; it runs on "
        "until they end\n";
    const Case cases[] = {
        {"not a request with req 0", false, "not a request: type 24", 3, too_old},
        {"not a request with the req", true, "not a request: type 24", 3, too_old},
        {"a refusal", true, "an upgrade is already under way", 1,
         "dera: the upgrade didn't happen: an upgrade is already under way\n"},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        std::string path_sent;
        // The callback records the path the client put in its Upgrade so that it can be checked
        // after join.
        daemon.serve([&](Peer& peer) {
            auto upgrade = take_upgrade(peer, test_welcome());
            if (!upgrade) return;
            path_sent = upgrade->path;
            // Error code 6 is the same in every case; only the req and the text vary, so only they
            // decide the outcome.
            peer.send(proto::Error{c.own_req ? upgrade->req : 0, 6, c.text});
            peer.drain();
        });
        auto r = run_dera({"upgrade", "--socket", daemon.path()});
        daemon.join();
        // Every check streams the case name so a failure shows which row broke.
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Whatever the outcome, the Upgrade must name an absolute path.
        EXPECT_TRUE(path_sent.starts_with("/")) << c.name << ": " << path_sent;
    }
}

// After the Upgrade the client reconnects and compares the new Welcome's pid and instance with the
// first one. The "same" row (pid 4242, instance 0xab12) is the only one ending in status 0. A
// change in either value gives status 1 and reports the sessions as gone.
TEST(UpgradeCommand, TheSameDaemonMustComeBack) {
    struct Case {
        const char* name;
        uint32_t pid_after;
        uint64_t instance_after;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"the same", 4242, 0xab12, 0, "dera upgraded: 0.1.0+test -> 0.1.0+new, 2 session(s) kept (",
         ""},
        {"another pid", 4243, 0xab12, 1, "",
         "dera: another ruxd answers now (pid 4243, not 4242): the sessions of the one before "
         "are gone\n"},
        {"another instance", 4242, 0xab13, 1, "",
         "dera: another ruxd answers now (pid 4242, not 4242): the sessions of the one before "
         "are gone\n"},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        daemon.serve([&](Peer& peer) {
            // The Error with req 0 comes before the hang-up, so the client must ignore it rather
            // than treat it as the answer to its Upgrade.
            if (!take_upgrade(peer, test_welcome())) return;
            // Other connections' errors (req 0) are skipped; then the exec drops the link.
            peer.send(proto::Error{0, 2, "no session 9"});
            peer.fd.reset();
            // Waits on the same socket for the client's second connection, where the answering
            // Welcome is built from the case values.
            Peer after = daemon.accept_one();
            proto::Welcome welcome = test_welcome(c.instance_after);
            welcome.pid = c.pid_after;
            // The new version appears in the success line after the arrow.
            welcome.version = "0.1.0+new";
            after.handshake(welcome);
            after.drain();
        });
        auto r = run_dera({"upgrade", "--socket", daemon.path()});
        daemon.join();
        EXPECT_EQ(r.status, c.status) << c.name;
        // Only the prefix is exact; the line goes on with an elapsed time that varies, so the
        // suffix is checked separately.
        EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << ": " << r.out;
        if (!c.out.empty()) {
            EXPECT_TRUE(r.out.ends_with(" ms)\n")) << r.out;
        }
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(UpgradeCommand, NothingToUpgradeOnlyWhenNobodyListens) {
    char tmpl[] = "/tmp/dera-upgrade-XXXXXX";
    // A fresh directory guarantees that the "missing" path names nothing at all.
    const std::string dir = ::mkdtemp(tmpl);
    const std::string missing = dir + "/missing.sock";
    // No socket at the path is the one case reported as nothing to upgrade, with status 0.
    auto none = run_dera({"upgrade", "--socket", missing});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no ruxd is running on " + missing + ": nothing to upgrade\n");

    // A socket file left behind by a daemon that is gone.
    const std::string stale = dir + "/stale.sock";
    {
        // Bound but never listened on, then closed at the end of the scope: the socket file stays,
        // but a connect to it is refused. The client must treat that like a missing socket.
        UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto left = run_dera({"upgrade", "--socket", stale});
    EXPECT_EQ(left.status, 0);
    EXPECT_EQ(left.out, "no ruxd is running on " + stale + ": nothing to upgrade\n");
    ::unlink(stale.c_str());
    ::rmdir(dir.c_str());

    // A daemon that hangs up before its Welcome is not "nothing": it is a failure.
    FakeDaemon rude;
    // Accepts the connection and closes it before any Welcome. Unlike the two cases above, this
    // counts as a failure, status 1.
    rude.serve([](Peer& peer) { peer.fd.reset(); });
    auto r = run_dera({"upgrade", "--socket", rude.path()});
    rude.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("dera: can't reach ruxd at " + rude.path() + ": ")) << r.err;
}

// When the Welcome's version equals the client's own version_string, the command reports that this
// version is already running and exits with status 0.
TEST(UpgradeCommand, TheSameVersionNeedsForce) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) {
        proto::Welcome welcome = test_welcome();
        welcome.version = version_string();
        peer.handshake(welcome);
        peer.drain();
    });
    auto r = run_dera({"upgrade", "--socket", daemon.path()});
    daemon.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("dera ") + version_string() + " is running already\n");
}

// is_not_a_request is a case-sensitive prefix test on the 13 characters of "not a request". Text
// after the prefix is allowed, but twelve characters or a capital N fail.
TEST(UpgradeRequest, NotARequestNeedsThirteenBytes) {
    EXPECT_TRUE(is_not_a_request("not a request"));
    EXPECT_TRUE(is_not_a_request("not a request: type 24"));
    EXPECT_FALSE(is_not_a_request("not a reques"));
    EXPECT_FALSE(is_not_a_request("Not a request"));
}

}  // namespace
}  // namespace dera

// Notepads and dropped files end to end: a real `serve` with a dropped-files folder of
// the test's own, driven by the test suite's protocol client.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/test_client.h"

namespace dera::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::Message;

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Everything the daemon sends the client until it answers a Ping: what a request
// answered, or that it answered nothing.
std::vector<Message> answers(TestClient& client) {
    // The counter is static so each call's Ping carries a new req, starting above 5000 and well
    // clear of the req 1 used to create the session.
    static uint32_t req = 5000;
    const uint32_t mine = ++req;
    client.send(proto::Ping{mine});
    // Drops whatever earlier waits passed over, so the result holds only what arrived before this
    // Pong.
    client.skipped.clear();
    EXPECT_TRUE(client.wait_for<proto::Pong>([mine](auto& p) { return p.req == mine; }));
    // Returns the messages passed over while waiting for the Pong and leaves skipped empty for the
    // next wait.
    return std::exchange(client.skipped, {});
}

// Wraps one expected message in a vector so it can be compared with what answers returns.
std::vector<Message> just(Message message) {
    return {std::move(message)};
}

// Builds the Notepad message a client is expected to receive: session id, part number, revision
// and the part's bytes.
Message notepad(uint32_t id, uint8_t part, uint64_t rev, std::string_view data) {
    return proto::Notepad{id, part, rev, bytes(data)};
}

// A daemon with one session that runs until the test ends.
class NotepadTest : public ::testing::Test {
  protected:
    // Starts a daemon and has the owner client create one session; its id is what every notepad
    // test addresses.
    void SetUp() override {
        auto started = TestDaemon::start();
        ASSERT_TRUE(started.ok()) << started.error().text();
        daemon = std::move(*started);
        owner.emplace(connect(*daemon));
        proto::Create create;
        create.req = 1;
        create.cols = 80;
        create.rows = 24;
        // A long sleep keeps the session's process alive for longer than any test runs.
        create.argv = {"sleep", "600"};
        create.env = {"PATH=/usr/bin:/bin"};
        owner->send(create);
        auto created = owner->wait_for<proto::Created>();
        ASSERT_TRUE(created);
        id = created->id;
    }

    std::unique_ptr<TestDaemon> daemon;
    // Held in an optional because a client can only be built once the daemon exists; the owner's
    // connection stays open for the whole test.
    std::optional<TestClient> owner;
    uint32_t id = 0;
};

TEST_F(NotepadTest, WatchersGetEveryAcceptedPartOnce) {
    TestClient a = connect(*daemon);
    TestClient b = connect(*daemon);
    TestClient sender = connect(*daemon);

    // Watching sends both parts; watching again sends them again but watches once.
    const std::vector<Message> fresh{notepad(id, 0, 0, ""), notepad(id, 1, 0, "")};
    a.send(proto::NotepadWatch{id});
    EXPECT_EQ(answers(a), fresh);
    // Watching twice replays both parts, yet each later update reaches a only once, which shows
    // the watch was registered once.
    a.send(proto::NotepadWatch{id});
    EXPECT_EQ(answers(a), fresh);
    b.send(proto::NotepadWatch{id});
    EXPECT_EQ(answers(b), fresh);

    // An update on the current revision reaches every watcher and the sender.
    sender.send(proto::NotepadPut{id, 0, 0, bytes("first")});
    // The sender gets the new part back even though it never asked to watch.
    EXPECT_EQ(answers(sender), std::vector<Message>{notepad(id, 0, 1, "first")});
    EXPECT_EQ(answers(a), std::vector<Message>{notepad(id, 0, 1, "first")});
    EXPECT_EQ(answers(b), std::vector<Message>{notepad(id, 0, 1, "first")});

    // A watching sender hears of its own update once.
    a.send(proto::NotepadPut{id, 1, 0, bytes("other part")});
    EXPECT_EQ(answers(a), std::vector<Message>{notepad(id, 1, 1, "other part")});
    EXPECT_EQ(answers(b), std::vector<Message>{notepad(id, 1, 1, "other part")});

    // An update on an outdated revision changes nothing: its sender alone gets the part.
    sender.send(proto::NotepadPut{id, 0, 0, bytes("stale")});
    EXPECT_EQ(answers(sender), std::vector<Message>{notepad(id, 0, 1, "first")});
    EXPECT_EQ(answers(a), std::vector<Message>{});

    // After a Detach, and after its connection ends, a watcher hears no more.
    b.send(proto::Detach{id});
    EXPECT_EQ(answers(b), std::vector<Message>{});
    a.close();
    // Revision 1 is current, so this Put is accepted and part 0 moves to revision 2; neither b nor
    // the closed a receives it.
    sender.send(proto::NotepadPut{id, 0, 1, bytes("second")});
    EXPECT_EQ(answers(sender), std::vector<Message>{notepad(id, 0, 2, "second")});
    EXPECT_EQ(answers(b), std::vector<Message>{});

    // The notepad lives with its session: a new watcher sees both latest parts.
    TestClient late = connect(*daemon);
    // Part 1 was last changed once, so it is still at revision 1 while part 0 is at 2.
    late.send(proto::NotepadWatch{id});
    EXPECT_EQ(answers(late),
              (std::vector<Message>{notepad(id, 0, 2, "second"), notepad(id, 1, 1, "other part")}));
}

TEST_F(NotepadTest, LimitsAreAnsweredWithCodeEight) {
    TestClient client = connect(*daemon);
    // most is 4 MiB, 4194304 bytes, the largest accepted part; too_many is one byte more.
    const std::vector<uint8_t> most(4u << 20, 'x');
    std::vector<uint8_t> too_many = most;
    too_many.push_back('y');

    const struct {
        const char* what;
        proto::NotepadPut put;
        std::vector<Message> answer;
    } cases[] = {
        {"part 2", {id, 2, 0, {}}, {proto::Error{0, 8, "a notepad has no part 2"}}},
        {"4 MiB and a byte",
         {id, 0, 0, too_many},
         {proto::Error{0, 8, "part 0 of a notepad holds 4194304 bytes at most, not 4194305"}}},
        {"the part is tested before the length",
         {id, 7, 0, too_many},
         {proto::Error{0, 8, "a notepad has no part 7"}}},
        {"no such session", {id + 100, 5, 0, {}}, {}},
        {"exactly 4 MiB", {id, 1, 0, most}, {proto::Notepad{id, 1, 1, most}}},
    };
    // Every error answer carries req 0; an unknown session gets no answer at all; a part of
    // exactly 4 MiB is accepted as revision 1 of part 1.
    for (const auto& c : cases) {
        client.send(c.put);
        EXPECT_EQ(answers(client), c.answer) << c.what;
    }
}

// A client watching busy notepads with large parts, and reading slowly, stays connected
// and ends with the latest revision of every part.
TEST_F(NotepadTest, ABusyWatcherThatReadsLateStaysAndEndsWithTheLatest) {
    TestClient watcher = connect(*daemon);
    watcher.send(proto::NotepadWatch{id});
    // Consumes the two parts sent for the watch itself.
    EXPECT_EQ(answers(watcher).size(), 2u);

    TestClient writer = connect(*daemon);
    // 12 revisions of 2 parts at 4 MiB each come to 96 MiB.
    const int kRevisions = 12;  // 12 x 2 parts x 4 MiB: far past the 16 MiB control bound
    // Each Put names the loop's revision, which is then current, so put number r is accepted as
    // revision r+1 and filled with 'a'+r.
    for (int rev = 0; rev < kRevisions; ++rev) {
        for (uint8_t part = 0; part < 2; ++part) {
            writer.send(proto::NotepadPut{id, part, static_cast<uint64_t>(rev),
                                          std::vector<uint8_t>(4u << 20, uint8_t('a' + rev))});
        }
    }
    // Each reads up to the latest revision of both parts, never going back; the watcher
    // reads only once the writer has heard of the last one.
    const auto read_to_latest = [&](TestClient& client) {
        // Last revision seen for parts 0 and 1; both start at 0, before any accepted Put.
        uint64_t revisions[2] = {0, 0};
        while (revisions[0] < kRevisions || revisions[1] < kRevisions) {
            // An empty result, no Notepad in time, ends the read as a failure.
            auto got = client.wait_for<proto::Notepad>();
            if (!got) return false;
            // Revisions must rise but may jump, so a reader that is sent only newer revisions
            // still passes.
            EXPECT_GT(got->rev, revisions[got->part]);
            revisions[got->part] = got->rev;
            // Revision n was filled with 'a'+n-1; revision 12, for example, holds 4 MiB of 'l'.
            EXPECT_EQ(got->data, std::vector<uint8_t>(4u << 20, uint8_t('a' + got->rev - 1)));
        }
        return true;
    };
    // The writer reads everything first, so by the time the watcher starts reading, its whole
    // backlog has built up unread.
    ASSERT_TRUE(read_to_latest(writer));
    ASSERT_TRUE(read_to_latest(watcher)) << "the watcher was cut off";
    // Once both parts reach revision 12, nothing else is left for the watcher.
    EXPECT_TRUE(answers(watcher).empty());
}

// ---- dropped files --------------------------------------------------------------------

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class DroppedFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, giving each test a fresh folder that TearDown
        // removes.
        std::string pattern = ::testing::TempDir() + "dera-dropped-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // The test never creates this folder here; the daemon is pointed at it through
        // DERA_DROPPED_DIR.
        dropped = base + "/cache/dropped";
        auto started = TestDaemon::start("never", {"DERA_DROPPED_DIR=" + dropped});
        ASSERT_TRUE(started.ok()) << started.error().text();
        daemon = std::move(*started);
        client.emplace(connect(*daemon));
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Everything under the dropped-files folder, relative to it.
    std::vector<std::string> stored() const {
        // The daemon may be removing entries meanwhile: a listing cut short by that is
        // simply what is there now.
        std::vector<std::string> found;
        std::error_code ec;
        // With the error_code form, a missing folder or a failed step simply ends the listing, so
        // an absent folder lists as empty.
        for (fs::recursive_directory_iterator it(dropped, ec), end; !ec && it != end;
             it.increment(ec)) {
            // Paths are relative to the dropped folder, so one saved file gives two entries: its
            // folder and the folder's file.
            found.push_back(it->path().lexically_relative(dropped).string());
        }
        // Sorting makes the listing independent of directory order.
        std::sort(found.begin(), found.end());
        return found;
    }
    bool wait_stored(const std::vector<std::string>& expected) const {
        // Polls every 10 ms until the listing matches, giving up once kPatience has passed.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (stored() != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::optional<proto::FileDone> done(uint32_t xfer) {
        // Waits for the FileDone of one transfer; acks and answers for other transfers are passed
        // over.
        return client->wait_for<proto::FileDone>([xfer](auto& d) { return d.xfer == xfer; });
    }

    std::string base;
    std::string dropped;
    std::unique_ptr<TestDaemon> daemon;
    std::optional<TestClient> client;
};

TEST_F(DroppedFilesTest, AFileInPiecesIsSavedInAPrivateFolderOfItsOwn) {
    // FileBegin names the transfer, the file name and the announced size; the ack reports the 0
    // bytes received so far.
    client->send(proto::FileBegin{1, "notes.txt", 11});
    EXPECT_EQ(answers(*client), just(proto::FileAck{1, 0}));
    // The second FileData field marks the piece: 0 means more follow, 1 ends the file, and 2
    // cancels it.
    client->send(proto::FileData{1, 0, bytes("hello")});
    EXPECT_EQ(answers(*client), just(proto::FileAck{1, 5}));
    // The last piece is answered with FileDone instead of an ack; 5 plus 6 bytes match the 11
    // announced.
    client->send(proto::FileData{1, 1, bytes(" world")});
    auto saved = done(1);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->ok) << saved->text;

    // On success FileDone's text is the saved file's path.
    const fs::path path = saved->text;
    EXPECT_EQ(path.filename(), "notes.txt");
    EXPECT_EQ(path.parent_path().parent_path(), dropped);
    // Each file gets its own folder named by three groups of digits joined by hyphens.
    EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(),
                                 std::regex("[0-9]{8}-[0-9]{6}-[0-9]+")));
    EXPECT_EQ(contents(saved->text), "hello world");
    // The file is readable and writable by its owner alone, and its folder is open to the owner
    // alone.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    // Only the folder and the file remain; no partial file is left beside them.
    EXPECT_EQ(stored().size(), 2u);  // no part file left
    EXPECT_TRUE(daemon->wait_log("ruxd: a file for a pane: 11 bytes, saved in " +
                                 path.parent_path().string() + "\n"));
}

TEST_F(DroppedFilesTest, FailuresAnswerFileDoneAndLeaveNothing) {
    const struct {
        const char* what;
        uint64_t size;
        std::vector<std::pair<std::string, uint8_t>> pieces;
        // A cancelled transfer is answered with nothing; 2 plus 3 bytes overrun 4; 3 plus 2 bytes
        // are only 5 of 10; a single piece over 1 MiB fails outright.
        std::vector<Message> answer;  // to the last piece
    } cases[] = {
        {"cancelled", 10, {{"abc", 0}, {"", 2}}, {}},
        {"more than announced",
         4,
         {{"ab", 0}, {"cde", 0}},
         {proto::FileDone{1, false, "more arrived than the file was said to hold"}}},
        {"last piece too early",
         10,
         {{"abc", 0}, {"de", 1}},
         {proto::FileDone{1, false, "5 of 10 bytes arrived"}}},
        {"a piece too large",
         4u << 20,
         {{std::string((1u << 20) + 1, 'x'), 0}},
         {proto::FileDone{1, false, "a piece too large"}}},
    };
    for (const auto& c : cases) {
        client->send(proto::FileBegin{1, "f", c.size});
        EXPECT_EQ(answers(*client), just(proto::FileAck{1, 0})) << c.what;
        // Every piece but the last is answered with exactly one message, its ack.
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            client->send(proto::FileData{1, c.pieces[i].second, bytes(c.pieces[i].first)});
            EXPECT_EQ(answers(*client).size(), 1u) << c.what;
        }
        client->send(proto::FileData{1, c.pieces.back().second, bytes(c.pieces.back().first)});
        EXPECT_EQ(answers(*client), c.answer) << c.what;
        // After any failure nothing is stored; transfer number 1 is then free for the next case.
        EXPECT_EQ(stored(), std::vector<std::string>{}) << c.what;
    }

    // 16 GiB and one byte is 17179869185 bytes, shown as 17.2 GB, and is refused at FileBegin.
    client->send(proto::FileBegin{2, "huge", (16ull << 30) + 1});
    EXPECT_EQ(answers(*client),
              just(proto::FileDone{2, false, "17.2 GB is more than rux sends (16 GB)"}));
    EXPECT_TRUE(daemon->wait_log(
        "ruxd: a file for a pane wasn't saved: 17.2 GB is more than rux sends (16 GB)\n"));
    // The refused transfer was never opened, so data sent for it gets no answer.
    client->send(proto::FileData{2, 0, bytes("no such transfer")});
    EXPECT_EQ(answers(*client), std::vector<Message>{});
}

TEST_F(DroppedFilesTest, FourAtOnceAndAFifthIsRefused) {
    for (uint32_t xfer = 1; xfer <= 4; ++xfer) {
        // Each of four open transfers is acked, and each stays open, awaiting its three bytes.
        client->send(proto::FileBegin{xfer, "f" + std::to_string(xfer), 3});
        EXPECT_EQ(answers(*client), just(proto::FileAck{xfer, 0}));
    }
    client->send(proto::FileBegin{5, "f5", 3});
    EXPECT_EQ(answers(*client), just(proto::FileDone{5, false, "more than 4 files at once"}));
    for (uint32_t xfer = 1; xfer <= 4; ++xfer) {
        // A single last piece carries each file's whole three bytes and completes it.
        client->send(proto::FileData{xfer, 1, bytes("abc")});
        auto saved = done(xfer);
        ASSERT_TRUE(saved && saved->ok);
        EXPECT_EQ(contents(saved->text), "abc");
    }
}

TEST_F(DroppedFilesTest, AConnectionThatEndsMidFileLeavesNothing) {
    TestClient other = connect(*daemon);
    other.send(proto::FileBegin{1, "half.bin", 100});
    EXPECT_EQ(answers(other), just(proto::FileAck{1, 0}));
    other.send(proto::FileData{1, 0, bytes("some of it")});
    EXPECT_EQ(answers(other), just(proto::FileAck{1, 10}));
    // While the transfer is in progress, its folder and a partial file exist.
    EXPECT_EQ(stored().size(), 2u);
    other.close();
    // The cleanup follows the connection's end on the daemon's side, so the test polls until the
    // folder is empty.
    EXPECT_TRUE(wait_stored({}));
}

TEST_F(DroppedFilesTest, HostileNamesAreStoredInsideTheirOwnFolderUnderACleanName) {
    const struct {
        std::string sent;
        std::string stored;
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"a/b\\c/..", "file"},
        {"..\\..\\boot.ini", "boot.ini"},
        {".bashrc", "bashrc"},
        {"...profile", "file.profile"},
        {std::string(300, 'n') + ".txt", std::string(180, 'n') + ".txt"},
        {"Überweisung März €.pdf", "Überweisung-März.pdf"},
        {"", "file"},
    };
    std::set<std::string> folders;
    // Transfers are numbered 11 and up, one per case.
    uint32_t xfer = 10;
    for (const auto& c : cases) {
        // FileBegin and the whole content are sent back to back; done passes over the ack in
        // between.
        client->send(proto::FileBegin{++xfer, c.sent, 2});
        client->send(proto::FileData{xfer, 1, bytes("ok")});
        auto saved = done(xfer);
        ASSERT_TRUE(saved && saved->ok) << c.sent;
        const fs::path path = saved->text;
        EXPECT_EQ(path.filename(), c.stored) << c.sent;
        EXPECT_EQ(path.parent_path().parent_path(), dropped) << c.sent;
        EXPECT_EQ(contents(saved->text), "ok");
        folders.insert(path.parent_path());
    }
    // Every case landed in a folder of its own.
    EXPECT_EQ(folders.size(), std::size(cases));
    // Each case left exactly its folder and its file.
    EXPECT_EQ(stored().size(), 2 * std::size(cases));
}

TEST_F(DroppedFilesTest, AFolderThatIsALinkRefusesEveryFile) {
    fs::create_directories(base + "/elsewhere");
    // The link is created where the daemon expects its folder, so the link's parent must exist
    // first.
    fs::create_directories(fs::path(dropped).parent_path());
    fs::create_directory_symlink(base + "/elsewhere", dropped);
    client->send(proto::FileBegin{1, "f", 1});
    EXPECT_EQ(answers(*client),
              just(proto::FileDone{1, false, dropped + " isn't a folder of this user's"}));
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(base + "/elsewhere"));
}

}  // namespace
}  // namespace dera::e2e

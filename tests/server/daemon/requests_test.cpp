// The request arms on a session that has no threads: every answer is read back from the
// calling connection's queue, every effect from the session record.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "alert/alert_queue.h"
#include "connection/connection.h"
#include "proto/message.h"
#include "server/reader.h"
#include "server/requests.h"
#include "server/server.h"
#include "session/session.h"
#include "term/terminal.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using proto::Message;

// A pid above the kernel's limit: signalling its group reaches nobody.
constexpr pid_t kNobody = 0x7ffffff0;

// Wraps a single message in a vector, so that an expected answer compares directly with what
// take_queued returns.
std::vector<Message> one(Message message) {
    return {std::move(message)};
}

// Drains the connection's queue under its mutex and decodes each frame back into a message. The
// first four bytes of a frame are skipped, byte 4 is passed as the type, and the rest is the body.
// A frame that fails to decode marks the test as failed and is left out. The queue is then
// replaced with a fresh SendQueue, so that the next call sees only answers queued after this one.
std::vector<Message> take_queued(Connection& connection) {
    std::lock_guard lock(connection.queue_mutex);
    std::vector<Message> out;
    for (const QueueEntry& entry : connection.queue.entries) {
        const auto bytes = entry.frame.bytes();
        // The type comes from byte 4 and the body from byte 5 onward.
        auto message = proto::decode_message(bytes[4], bytes.subspan(5));
        EXPECT_TRUE(message.ok());
        if (message) out.push_back(std::move(*message));
    }
    // Without this reset, each request would also return every answer queued before it.
    connection.queue = SendQueue{};
    return out;
}

class Requests : public ::testing::Test {
  protected:
    std::shared_ptr<Server> server = std::make_shared<Server>(ServeConfig{}, 77);
    std::shared_ptr<Connection> client = std::make_shared<Connection>(1, 8u << 20);

    // Builds an 80x24 session record with no threads and registers it under `id`, replacing any
    // session already held at that id. The default pid is kNobody, so any group signal the code
    // sends reaches no process. The title, clients and other fields are left for each test to set.
    std::shared_ptr<Session> add_session(uint32_t id, pid_t pid = kNobody, std::string key = "") {
        auto terminal = new_terminal(80, 24, 1'000'000);
        EXPECT_TRUE(terminal.ok());
        // The events side of the terminal is also set to 80x24, so that size checks start from a
        // known value.
        terminal->events->cols = 80;
        terminal->events->rows = 24;
        SessionSetup setup;
        setup.key = std::move(key);
        setup.argv = {"prog", "arg"};
        setup.created = 1234;
        setup.id = id;
        setup.pid = pid;
        setup.terminal = std::move(*terminal);
        auto wake = pipe_cloexec();
        EXPECT_TRUE(wake.ok());
        // Both ends are made non-blocking, so wake_bytes can drain an empty pipe without hanging
        // and a write never stalls a request.
        set_nonblock(wake->read_end.get());
        set_nonblock(wake->write_end.get());
        auto session = std::make_shared<Session>(std::move(setup), std::move(*wake));
        std::lock_guard lock(server->sessions_mutex);
        server->sessions[id] = session;
        return session;
    }

    // Runs the request on the test thread and returns only what it queued for `client`. Answers to
    // any other connection stay in that connection's own queue.
    std::vector<Message> request(Message message) {
        handle_request(server, client, std::move(message));
        return take_queued(*client);
    }

    // Counts and drains the bytes in the session's wake pipe. The read loop ends when read returns
    // 0, or -1 on an empty non-blocking pipe, so each call also resets the count for the next
    // check.
    static size_t wake_bytes(Session& session) {
        size_t n = 0;
        char buf[64];
        for (ssize_t r; (r = ::read(session.wake_read.get(), buf, sizeof buf)) > 0;) {
            n += static_cast<size_t>(r);
        }
        return n;
    }
};

TEST_F(Requests, WhatIsNoRequestAndWhatIsNotBuiltHereGetPlainAnswers) {
    struct Case {
        std::string name;
        Message request;
        std::vector<Message> answer;
    };
    // The first Error field echoes the request's req where the request has one. The Welcome,
    // Output and FileDone rows name their type numbers (2, 30 and 36) in the text. FileData for an
    // unknown transfer gets no answer.
    const std::vector<Case> cases = {
        {"hello again", proto::Hello{0, "x"}, {}},
        {"ping", proto::Ping{9}, {proto::Pong{9}}},
        {"welcome", proto::Welcome{}, {proto::Error{0, 1, "not a request: type 2"}}},
        {"output", proto::Output{1, {}}, {proto::Error{0, 1, "not a request: type 30"}}},
        {"file done", proto::FileDone{}, {proto::Error{0, 1, "not a request: type 36"}}},
        {"upgrade to nothing",
         proto::Upgrade{5, "/x/missing"},
         {proto::Error{5, 6, "can't run /x/missing: No such file or directory (os error 2)"}}},
        {"upgrade to a relative path",
         proto::Upgrade{6, "dera"},
         {proto::Error{6, 6, "can't run dera: not an absolute path"}}},
        {"file begin without a folder for files",
         proto::FileBegin{3, "a.txt", 10},
         {proto::FileDone{3, false, "this ruxd has no home folder to keep files in"}}},
        {"file data", proto::FileData{3, 1, {1}}, {}},
    };
    // SCOPED_TRACE tags any failure with the case's name. Each request drains the queue, so no
    // case sees another case's answers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.request), c.answer);
    }
}

TEST_F(Requests, UnknownSessionsAreAnsweredOnlyWhereTheRequestWaitsForIt) {
    struct Case {
        std::string name;
        Message request;
        std::vector<Message> answer;
    };
    // Only Attach, Input and Kill answer an unknown session, all with code 2. Input also counts
    // the bytes it drops (3 here). Every other request for a missing session is dropped silently.
    const std::vector<Case> cases = {
        {"attach", proto::Attach{4, 9, 80, 24, 0, 0}, {proto::Error{4, 2, "no session 9"}}},
        {"input",
         proto::Input{9, {1, 2, 3}},
         {proto::Error{0, 2, "no session 9; 3 bytes of input dropped"}}},
        {"kill", proto::Kill{9, 15}, {proto::Error{0, 2, "no session 9"}}},
        {"detach", proto::Detach{9}, {}},
        {"resize", proto::Resize{9, 80, 24, 0, 0}, {}},
        {"colors", proto::Colors{9, true, {}}, {}},
        {"looking", proto::Looking{9, 10}, {}},
        {"notepad watch", proto::NotepadWatch{9}, {}},
        {"notepad put of a part that does not exist", proto::NotepadPut{9, 5, 0, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.request), c.answer);
    }
}

TEST_F(Requests, InputIsBoundedWholeAndFocusReportsAreNoTyping) {
    // pty_writes is pre-filled to 16 bytes short of the limit: 16,777,200 + 16 = 16,777,216 = 16
    // << 20.
    auto session = add_session(1);
    const std::vector<uint8_t> pending(16'777'200, 'p');
    session->pty_writes.append(pending);

    // Exactly up to the limit is taken; one byte more is refused whole.
    EXPECT_TRUE(request(proto::Input{1, std::vector<uint8_t>(16, 'a')}).empty());
    EXPECT_EQ(session->pty_writes.size(), 16'777'216u);
    // One more byte would overflow, so the whole input is refused with code 5 and nothing is
    // appended.
    EXPECT_EQ(request(proto::Input{1, {'b'}}),
              one(proto::Error{0, 5, "session 1 isn't reading its input; 1 bytes dropped"}));
    EXPECT_EQ(session->pty_writes.size(), 16'777'216u);
    // Together, the accepted and the refused input leave one byte in the wake pipe.
    EXPECT_EQ(wake_bytes(*session), 1u);
    // Emptied so that the cases below are never refused for lack of room.
    session->pty_writes.clear();

    struct Case {
        std::string name;
        std::vector<uint8_t> data;
        bool typing;
    };
    const std::vector<Case> cases = {
        {"focus in", {0x1B, '[', 'I'}, false},
        {"focus out", {0x1B, '[', 'O'}, false},
        {"focus in and a key", {0x1B, '[', 'I', 'x'}, true},
        {"a key", {'x'}, true},
        {"nothing", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so the check sees only that case's effect.
        session->last_input.reset();
        EXPECT_TRUE(request(proto::Input{1, c.data}).empty());
        EXPECT_EQ(session->last_input.has_value(), c.typing);
        EXPECT_EQ(wake_bytes(*session), 1u);
    }

    // An ended session takes nothing.
    session->ended = true;
    // An ended session is refused with the same error as a full buffer, and its pending bytes stay
    // as they were.
    const size_t before = session->pty_writes.size();
    EXPECT_EQ(request(proto::Input{1, {'z'}}),
              one(proto::Error{0, 5, "session 1 isn't reading its input; 1 bytes dropped"}));
    EXPECT_EQ(session->pty_writes.size(), before);
}

TEST_F(Requests, TypingMakesTheClientDecideTheSize) {
    auto session = add_session(1);
    auto other = std::make_shared<Connection>(2, 8u << 20);
    // Both clients attach. The later attach with 120 columns decides the size, as the check shows.
    handle_request(server, client, proto::Attach{1, 1, 100, 30, 8, 16});
    handle_request(server, other, proto::Attach{2, 1, 120, 40, 8, 16});
    EXPECT_EQ(session->terminal.events->cols, 120);
    // The attach answers and wake bytes are drained, so that only the effects of typing are
    // counted below.
    take_queued(*client);
    take_queued(*other);
    wake_bytes(*session);

    // Typing from client 1 makes its own 100x30 size apply. Its entry then sits at the back of
    // client_sizes, and the session is woken twice.
    EXPECT_TRUE(request(proto::Input{1, {'k'}}).size() <= 1);  // a Resized when attached
    EXPECT_EQ(session->terminal.events->cols, 100);
    EXPECT_EQ(session->terminal.events->rows, 30);
    EXPECT_EQ(session->client_sizes.back().client_id, 1u);
    EXPECT_EQ(wake_bytes(*session), 2u);  // the resize and the input
}

TEST_F(Requests, AttachTakesTheClientInWithItsCappedSizeAndInfo) {
    auto session = add_session(1);
    session->foreground.title = "t";
    // The Attach fields are req 3, session 1, 80x24, and cell 10000x20. The cell width is capped
    // to 4096 in the stored ClientSize, whose first field is the connection id.
    auto answer = request(proto::Attach{3, 1, 80, 24, 10000, 20});
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), Message(proto::Info{1, "t", "", "", false, false}));
    ASSERT_EQ(session->client_sizes.size(), 1u);
    EXPECT_EQ(session->client_sizes[0], (ClientSize{1, 4096, 20, 80, 24}));
    // The client waits for its snapshot or has it queued before the Info.
    const size_t listed = session->clients.size() + session->attach_pending.size();
    EXPECT_EQ(listed, 1u);
    if (!session->clients.empty()) {
        EXPECT_TRUE(std::holds_alternative<proto::Snapshot>(answer.front()));
    }

    // Attaching again leaves the client listed once; a zero size changes no size.
    request(proto::Attach{4, 1, 0, 24, 0, 0});
    EXPECT_EQ(session->clients.size() + session->attach_pending.size(), 1u);
    EXPECT_EQ(session->client_sizes.size(), 1u);

    // An ended session is refused and lists nobody new.
    auto ended = add_session(2);
    ended->ended = true;
    // An ended session answers with the same code 2 as an unknown one.
    EXPECT_EQ(request(proto::Attach{5, 2, 80, 24, 0, 0}),
              one(proto::Error{5, 2, "session 2 has ended"}));
    EXPECT_TRUE(ended->clients.empty());
    EXPECT_TRUE(ended->attach_pending.empty());
}

TEST_F(Requests, ListShowsEverySessionInIdOrder) {
    // Session 2 is added before session 1, so the id-sorted order must come from List itself.
    auto second = add_session(2, kNobody, "k2");
    auto first = add_session(1);
    first->exited = true;
    first->status = 768;
    first->clients.push_back(client);
    // A pending attach is not counted: one client plus one pending attach are listed below as 1.
    first->attach_pending.push_back(std::make_shared<Connection>(5, 1));
    second->status = 99;  // not exited: shown as 0

    auto answer = request(proto::List{12});
    ASSERT_EQ(answer.size(), 1u);
    const auto& sessions = std::get<proto::Sessions>(answer[0]);
    EXPECT_EQ(sessions.req, 12u);
    ASSERT_EQ(sessions.sessions.size(), 2u);
    const auto& a = sessions.sessions[0];
    const auto& b = sessions.sessions[1];
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(a.clients, 1);
    EXPECT_TRUE(a.exited);
    EXPECT_EQ(a.status, 768);
    EXPECT_FALSE(b.exited);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(a.cols, 80);
    EXPECT_EQ(a.rows, 24);
    EXPECT_EQ(a.created, 1234u);
    EXPECT_EQ(a.argv, (std::vector<std::string>{"prog", "arg"}));
    EXPECT_EQ(b.key, "k2");
    const TerminalMemory memory = terminal_memory(*first);
    // The reported memory equals terminal_memory's figure for that session, and it is non-zero
    // even for a fresh terminal.
    EXPECT_EQ(a.memory, memory.memory);
    EXPECT_GT(a.memory, 0u);
    // Drops the connections that were added only for the client count.
    first->clients.clear();
    first->attach_pending.clear();

    {
        std::lock_guard lock(server->sessions_mutex);
        server->sessions.clear();
    }
    // An empty session map still gets a Sessions answer with an empty list, not an Error.
    EXPECT_EQ(request(proto::List{13}), one(proto::Sessions{13, {}}));
}

TEST_F(Requests, ColorsNeedNineteenAndLookingIsCapped) {
    auto session = add_session(1);
    // 56 bytes are refused with code 1 and nothing is stored. 60 bytes are accepted, stored with
    // their dark flag, and reach at least index 56.
    EXPECT_EQ(request(proto::Colors{1, true, std::vector<uint8_t>(56, 1)}),
              one(proto::Error{0, 1, "COLORS needs 19 colors, got 56 bytes"}));
    EXPECT_FALSE(session->colors.colors.has_value());
    EXPECT_TRUE(request(proto::Colors{1, true, std::vector<uint8_t>(60, 2)}).empty());
    ASSERT_TRUE(session->colors.colors.has_value());
    EXPECT_TRUE(session->colors.dark);
    EXPECT_EQ((*session->colors.colors)[56], 2);

    const auto before = std::chrono::steady_clock::now();
    // A request for 3600 seconds is capped: looking_until falls between before + 600s and now +
    // 600s.
    EXPECT_TRUE(request(proto::Looking{1, 3600}).empty());
    ASSERT_TRUE(session->looking_until.has_value());
    EXPECT_GE(*session->looking_until, before + 600s);
    EXPECT_LE(*session->looking_until, std::chrono::steady_clock::now() + 600s);
    // Looking for 0 seconds ends the look at once.
    request(proto::Looking{1, 0});
    EXPECT_LE(*session->looking_until, std::chrono::steady_clock::now());
}

// A process in a process group of its own that holds SIGTERM blocked, so that a signal
// sent to its group stays pending where the test can see it.
class GroupLeader {
  public:
    // The child makes itself the leader of its own group, so its pgid equals its pid. It blocks
    // SIGTERM, signals readiness and then sleeps forever. The parent blocks on the ready byte, so
    // no test signals the group before the group exists and SIGTERM is blocked.
    GroupLeader() {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            char byte = 1;
            (void)::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    // SIGKILL cannot be blocked, and waitpid reaps the child so no zombie outlives the test.
    ~GroupLeader() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // Whether SIGTERM waits in the process's shared pending set.
    bool term_pending() const {
        // ShdPnd is a hex signal mask in which signal n is bit n-1, so SIGTERM (15) is bit 14. A
        // missing status file or line reads as not pending.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("ShdPnd:")) {
                const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
                return (mask >> (SIGTERM - 1)) & 1;
            }
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(Requests, KillSignalsTheProgramsGroupOnlyWhileItIsNotReaped) {
    // The running pass must see SIGTERM pending in the group. The reaped pass (exited set) must
    // send nothing. In neither pass may Kill ask the session to close.
    for (bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "reaped" : "running");
        // Once the program has been reaped its pid may belong to anyone: here a process
        // that took the same number stands in for that other owner.
        GroupLeader leader;
        auto session = add_session(1, leader.pid());
        session->exited = reaped;
        EXPECT_TRUE(request(proto::Kill{1, SIGTERM}).empty());
        EXPECT_EQ(leader.term_pending(), !reaped);
        EXPECT_FALSE(session->close_requested);
    }
}

TEST_F(Requests, KillWithSignalZeroAsksTheSessionToHangUp) {
    GroupLeader leader;
    auto session = add_session(1, leader.pid());
    // Signal 0 sends no signal. It sets close_requested and wakes the session once, so the I/O
    // side does the hang-up.
    EXPECT_TRUE(request(proto::Kill{1, 0}).empty());
    EXPECT_TRUE(session->close_requested);
    EXPECT_EQ(wake_bytes(*session), 1u);
    EXPECT_FALSE(leader.term_pending());
}

TEST_F(Requests, ResizeFromTheDecidingClientAppliesAtOnce) {
    auto session = add_session(1);
    request(proto::Attach{1, 1, 80, 24, 8, 16});
    // Drains the attach's wake byte, so the resize alone is counted below.
    wake_bytes(*session);
    // From the only attached client, 0x0 is raised to 1x1, and cell sizes of 5000 are capped to
    // 4096. The new size applies at once and wakes the session once.
    request(proto::Resize{1, 0, 0, 5000, 5000});
    EXPECT_EQ(session->terminal.events->cols, 1);
    EXPECT_EQ(session->terminal.events->rows, 1);
    EXPECT_EQ(session->terminal.events->cell_width, 4096u);
    EXPECT_EQ(wake_bytes(*session), 1u);
}

TEST_F(Requests, DetachAndTheEndOfAConnectionLeaveNoTrace) {
    auto session = add_session(1);
    {
        std::lock_guard lock(server->clients_mutex);
        // The client is put in the server registry so that unregister_client has something to
        // remove.
        server->clients[client->id] = client;
    }
    update_idle_clock(*server);
    request(proto::Attach{1, 1, 80, 24, 8, 16});
    EXPECT_EQ(session->clients.size() + session->attach_pending.size(), 1u);
    // Detach takes the client out of the session's lists and out of client_sizes.
    request(proto::Detach{1});
    EXPECT_TRUE(session->clients.empty());
    EXPECT_TRUE(session->attach_pending.empty());
    EXPECT_TRUE(session->client_sizes.empty());

    // The end of the connection takes it off every session and out of the registry and
    // closes its queue; with nothing left, the idle clock runs again.
    request(proto::Attach{2, 1, 80, 24, 8, 16});
    // With a client attached, the idle clock is not running.
    EXPECT_FALSE(server->idle_since.has_value());
    unregister_client(*server, client);
    EXPECT_TRUE(session->clients.empty());
    EXPECT_TRUE(session->attach_pending.empty());
    EXPECT_TRUE(session->client_sizes.empty());
    EXPECT_TRUE(server->clients.empty());
    EXPECT_TRUE(client->queue.closed);
    // No client is left, but a session remains, so the clock still does not run. It starts only
    // when update_idle_clock finds the map empty.
    EXPECT_FALSE(server->idle_since.has_value());  // the session is still there
    {
        std::lock_guard lock(server->sessions_mutex);
        server->sessions.clear();
    }
    update_idle_clock(*server);
    EXPECT_TRUE(server->idle_since.has_value());
}

TEST_F(Requests, NotepadWatchersAreListedOnceInOrderAndLeaveWithTheirConnection) {
    auto session = add_session(1);
    auto other = std::make_shared<Connection>(2, 8u << 20);
    const auto watchers = [&] {
        std::lock_guard lock(session->notepad.mutex);
        return session->notepad.watchers;
    };
    // The watchers list keeps each connection once, in the order of its latest watch. Client,
    // other, then client again gives {other, client}.
    request(proto::NotepadWatch{1});
    handle_request(server, other, proto::NotepadWatch{1});
    // Every watch answers with both notepad parts, repeat watches included.
    EXPECT_EQ(request(proto::NotepadWatch{1}).size(), 2u);  // both parts again
    EXPECT_EQ(watchers(), (std::vector<std::shared_ptr<Connection>>{other, client}));

    request(proto::Detach{1});
    // Detach removes the connection from the watchers, and unregister_client removes it too.
    EXPECT_EQ(watchers(), std::vector<std::shared_ptr<Connection>>{other});
    unregister_client(*server, other);
    EXPECT_TRUE(watchers().empty());
}

TEST_F(Requests, APutNotBasedOnTheCurrentRevisionGetsThePartBack) {
    auto session = add_session(1);
    // A put based on revision 0 matches part 0's revision, so it applies and lifts part 0 to
    // revision 1. NotepadPut carries the session, part, base and data.
    request(proto::NotepadPut{1, 0, 0, {'a'}});  // part 0 at revision 1, part 1 at 0
    struct Case {
        proto::NotepadPut put;
        proto::Notepad answer;
    };
    // Any base other than the part's current revision, whether ahead or behind, is answered with a
    // Notepad holding that part's current revision and data. Neither part changes.
    const Case cases[] = {
        {{1, 1, 5, {'x'}}, {1, 1, 0, {}}},     // ahead of a part at revision 0
        {{1, 0, 2, {'y'}}, {1, 0, 1, {'a'}}},  // ahead by one
        {{1, 0, 0, {'z'}}, {1, 0, 1, {'a'}}},  // behind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.put.part) + " based on " + std::to_string(c.put.base));
        EXPECT_EQ(request(c.put), one(c.answer));
    }
    std::lock_guard lock(session->notepad.mutex);
    EXPECT_EQ(session->notepad.parts[0].rev, 1u);
    EXPECT_EQ(*session->notepad.parts[0].data, std::vector<uint8_t>{'a'});
    EXPECT_EQ(session->notepad.parts[1].rev, 0u);
    EXPECT_TRUE(session->notepad.parts[1].data->empty());
}

TEST_F(Requests, AnEndedSessionsNotepadAnswersNothingAndStaysAsItWas) {
    auto session = add_session(1);
    request(proto::NotepadPut{1, 0, 0, {'a'}});
    {
        // ended is set under the session's mutex, as other code reading it may expect.
        std::lock_guard lock(session->mutex);
        session->ended = true;
    }
    // Neither a watch nor a put answers an ended session, and neither has any effect.
    EXPECT_EQ(request(proto::NotepadWatch{1}), std::vector<Message>{});
    EXPECT_EQ(request(proto::NotepadPut{1, 0, 1, {'b'}}), std::vector<Message>{});
    // The limits are tested before the ended flag.
    EXPECT_EQ(request(proto::NotepadPut{1, 2, 0, {}}),
              one(proto::Error{0, 8, "a notepad has no part 2"}));
    std::lock_guard lock(session->notepad.mutex);
    EXPECT_TRUE(session->notepad.watchers.empty());
    EXPECT_EQ(session->notepad.parts[0].rev, 1u);
    EXPECT_EQ(*session->notepad.parts[0].data, std::vector<uint8_t>{'a'});
}

// Waits until the session has left the map (its I/O thread has taken it down).
bool wait_gone(Server& server, uint32_t id) {
    // Polls every 10 ms for up to 30 s. It returns true as soon as find_session no longer finds
    // the id.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
        if (!find_session(server, id)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(Requests, AKeyIsReusedOnlyWhileItsSessionLives) {
    auto live = add_session(5, kNobody, "agent");
    proto::Create create;
    create.req = 21;
    create.cols = 0;
    create.rows = 0;
    create.argv = {"sleep", "1000"};
    create.env = {"PATH=/usr/bin:/bin"};
    create.key = "agent";
    // The key matches a live session, so Create makes nothing. It returns that session's id and
    // pid with existed set.
    EXPECT_EQ(request(create), one(proto::Created{21, 5, static_cast<uint32_t>(kNobody), true}));

    // A session whose program has exited is no longer live: the key starts a new one.
    live->exited = true;
    // Pins the next id, so the new session's id can be checked as 6.
    server->next_session_id = 6;
    create.req = 22;
    // This Create spawns a real sleep process with its own I/O thread.
    auto answer = request(create);
    ASSERT_EQ(answer.size(), 1u);
    const auto& created = std::get<proto::Created>(answer[0]);
    EXPECT_EQ(created.req, 22u);
    EXPECT_EQ(created.id, 6u);
    EXPECT_FALSE(created.existed);
    auto fresh = find_session(*server, 6);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->key, "agent");
    EXPECT_EQ(fresh->argv, (std::vector<std::string>{"sleep", "1000"}));
    {
        // The new session has a running thread, so its terminal is read under the session's mutex.
        std::lock_guard lock(fresh->mutex);
        // A requested size of 0x0 becomes 1x1.
        EXPECT_EQ(fresh->terminal.events->cols, 1);
        EXPECT_EQ(fresh->terminal.events->rows, 1);
    }
    // The scrollback figure here differs from the one add_session passes to new_terminal, so it
    // comes from Create's own path.
    EXPECT_EQ(fresh->scrollback, 10'000'000u);

    // Kills the spawned program, then waits until its thread has taken the session out of the map,
    // so nothing outlives the test.
    EXPECT_TRUE(request(proto::Kill{6, SIGKILL}).empty());
    EXPECT_TRUE(wait_gone(*server, 6));
}

// Typing into a session, or looking at it, answers whatever it was going to alert about.
TEST_F(Requests, TypingAndLookingCancelTheSessionsPendingAlert) {
    add_session(1);
    add_session(2);
    // alert_state() is shared across tests, so every read and change holds its mutex.
    auto pending_for = [](uint32_t id) {
        std::lock_guard lock(alert_state().mutex);
        for (const auto& alert : alert_state().pending) {
            if (alert.session_id == id) return true;
        }
        return false;
    };
    struct Case {
        std::string name;
        Message request;
        bool cancels;
    };
    // A focus report and typing into another session leave session 1's alert in place. Input of
    // (16 << 20) + 1 bytes is over the limit, so it is refused and cancels nothing. Real typing
    // and Looking both cancel the alert.
    const std::vector<Case> cases = {
        {"a focus report", proto::Input{1, {0x1B, '[', 'I'}}, false},
        {"typing into another session", proto::Input{2, {'x'}}, false},
        {"typing", proto::Input{1, {'x'}}, true},
        {"looking", proto::Looking{1, 5}, true},
        {"refused input", proto::Input{1, std::vector<uint8_t>((16u << 20) + 1, 'x')}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(alert_state().mutex);
            alert_state().pending.clear();
            // Each case re-arms one Asks alert for session 1. Its deadline is an hour away, so the
            // alert cannot come due during the case.
            PendingAlert alert;
            alert.session_id = 1;
            alert.kind = AlertKind::Asks;
            alert.deadline = std::chrono::steady_clock::now() + 1h;
            alert_state().pending.push_back(alert);
        }
        request(c.request);
        EXPECT_EQ(pending_for(1), !c.cancels);
    }
    // Cleared at the end so that no alert is left for the next test.
    std::lock_guard lock(alert_state().mutex);
    alert_state().pending.clear();
}

}  // namespace
}  // namespace dera

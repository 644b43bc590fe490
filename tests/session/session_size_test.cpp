// The size rule applied to a real terminal and a real pty: who decides, what the
// clients are told, and what the pty reports.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>

#include <optional>

#include "connection/queue_support.h"
#include "session/session.h"

namespace dera {
namespace {

using test_support::decode_frames;
using test_support::take_writer_pass;

// A session with id 5 over a bare openpty pair with no child program; the fixture keeps the slave
// end open in slave_ for as long as it lives.
class SizedSession : public ::testing::Test {
  protected:
    void SetUp() override {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        slave_.reset(slave);
        auto terminal = new_terminal(80, 24, 0);
        ASSERT_TRUE(terminal.ok());
        SessionSetup setup;
        setup.id = 5;
        setup.terminal = std::move(*terminal);
        setup.pty = UniqueFd(master);
        auto made = make_session(std::move(setup));
        ASSERT_TRUE(made.ok());
        session_ = std::move(*made);
        // Starts every test from 80x24 with no cell size, then drains any wake byte this wrote, so
        // each test's wake checks see only its own calls.
        apply(PtySize{80, 24, 0, 0});  // the terminal's box knows no cell size yet
        drain_wake();
    }

    // Only joins the session's client list; the client gets no size entry until set_client_size
    // records one.
    std::shared_ptr<Connection> attach_client(uint64_t id) {
        auto connection = std::make_shared<Connection>(id, 8u << 20);
        std::lock_guard lock(session_->mutex);
        session_->clients.push_back(connection);
        return connection;
    }

    // Takes the session mutex around apply_effective_size, the way these tests call it.
    bool apply(PtySize size) {
        std::lock_guard lock(session_->mutex);
        return apply_effective_size(*session_, size);
    }

    // The Resized messages queued for a client, in order; the queue is emptied.
    static std::vector<proto::Resized> resized_of(Connection& connection) {
        // Runs writer passes until no tag is queued, joins every batch's bytes, then decodes all
        // the frames and keeps only the Resized ones.
        std::vector<proto::Resized> out;
        std::vector<uint8_t> all, batch;
        while (!test_support::queued_tags(connection).empty()) {
            take_writer_pass(connection, batch);
            all.insert(all.end(), batch.begin(), batch.end());
        }
        for (const auto& message : decode_frames(all)) {
            if (const auto* r = std::get_if<proto::Resized>(&message)) out.push_back(*r);
        }
        return out;
    }

    // TIOCGWINSZ on the master reports the size last set on the pty, pixel fields included.
    struct winsize pty_size() {
        struct winsize ws {};
        EXPECT_EQ(::ioctl(session_->pty.get(), TIOCGWINSZ, &ws), 0);
        return ws;
    }

    uint16_t terminal_cols() {
        // A missing column count becomes 0, which fails every comparison in these tests.
        const std::optional<uint16_t> cols = session_->terminal.cols();
        EXPECT_TRUE(cols.has_value());
        return cols.value_or(0);
    }

    // Whether a wake byte was written since the last look.
    bool drain_wake() {
        uint8_t buf[64];
        bool any = false;
        while (::read(session_->wake_read.get(), buf, sizeof buf) > 0) any = true;
        return any;
    }

    std::shared_ptr<Session> session_;
    UniqueFd slave_;
};

// Client 2 attached last, so 120x40 reaches the terminal and the pty; once client 1 types, its
// 80x24 takes over and both clients get the same Resized, carrying session id 5 first.
TEST_F(SizedSession, TheNewestAttacherDecidesUntilAnotherClientTypes) {
    auto first = attach_client(1);
    auto second = attach_client(2);
    set_client_size(*session_, 1, {80, 24, 8, 16}, true);
    set_client_size(*session_, 2, {120, 40, 8, 16}, true);
    EXPECT_EQ(terminal_cols(), 120);
    EXPECT_EQ(pty_size().ws_col, 120);
    EXPECT_EQ(pty_size().ws_row, 40);
    EXPECT_TRUE(drain_wake());
    (void)resized_of(*first);
    (void)resized_of(*second);

    {
        std::lock_guard lock(session_->mutex);
        EXPECT_TRUE(promote_typing_client(*session_, 1));
    }
    EXPECT_EQ(terminal_cols(), 80);
    EXPECT_EQ(pty_size().ws_row, 24);
    const proto::Resized expected{5, 80, 24, 8, 16};
    EXPECT_EQ(resized_of(*first), std::vector<proto::Resized>{expected});
    EXPECT_EQ(resized_of(*second), std::vector<proto::Resized>{expected});
}

// Client 1's resize while client 2 decides changes nothing: no Resized and no wake. Detaching
// client 2 makes client 1's 100x30 apply, wakes the I/O thread, tells client 1, and leaves it as
// the only client.
TEST_F(SizedSession, ASecondLastResizeWaitsUntilTheDecidingClientDetaches) {
    auto first = attach_client(1);
    auto second = attach_client(2);
    set_client_size(*session_, 1, {80, 24, 8, 16}, true);
    set_client_size(*session_, 2, {120, 40, 8, 16}, true);
    (void)resized_of(*first);
    drain_wake();

    set_client_size(*session_, 1, {100, 30, 8, 16}, false);
    EXPECT_EQ(terminal_cols(), 120);
    EXPECT_TRUE(resized_of(*first).empty());
    EXPECT_FALSE(drain_wake());

    detach_client(*session_, second);
    EXPECT_EQ(terminal_cols(), 100);
    EXPECT_EQ(pty_size().ws_row, 30);
    EXPECT_TRUE(drain_wake());
    EXPECT_EQ(resized_of(*first), (std::vector<proto::Resized>{{5, 100, 30, 8, 16}}));
    std::lock_guard lock(session_->mutex);
    EXPECT_EQ(session_->clients, std::vector<std::shared_ptr<Connection>>{first});
}

// A repeated identical size sends no Resized and writes no wake byte.
TEST_F(SizedSession, TheSameSizeTwiceDoesNothing) {
    auto client = attach_client(1);
    set_client_size(*session_, 1, {90, 30, 7, 14}, false);
    EXPECT_EQ(resized_of(*client).size(), 1u);
    EXPECT_TRUE(drain_wake());

    set_client_size(*session_, 1, {90, 30, 7, 14}, false);
    EXPECT_TRUE(resized_of(*client).empty());
    EXPECT_FALSE(drain_wake());
    std::lock_guard lock(session_->mutex);
    EXPECT_TRUE(session_->resized);  // from the first change only
}

// ws_xpixel is cols × cell width: 2000 × 40 = 80 000 saturates at 65535, while 24 × 20 = 480 fits;
// 100 × 4 000 000 000 also saturates.
TEST_F(SizedSession, PixelSizesSaturateAt65535) {
    set_client_size(*session_, 1, {2000, 24, 40, 20}, true);
    EXPECT_EQ(pty_size().ws_xpixel, 65535);
    EXPECT_EQ(pty_size().ws_ypixel, 24 * 20);
    set_client_size(*session_, 1, {100, 10, 4'000'000'000u, 4'000'000'000u}, true);
    EXPECT_EQ(pty_size().ws_xpixel, 65535);  // a product past 32 bits too
}

// Once `ended` is set, set_client_size records no entry, leaves the terminal at 80 columns and
// queues nothing, and promote_typing_client reports no change.
TEST_F(SizedSession, AnEndedSessionChangesNoSize) {
    auto client = attach_client(1);
    {
        std::lock_guard lock(session_->mutex);
        session_->ended = true;
    }
    set_client_size(*session_, 1, {120, 40, 8, 16}, true);
    EXPECT_EQ(terminal_cols(), 80);
    EXPECT_TRUE(resized_of(*client).empty());
    std::lock_guard lock(session_->mutex);
    EXPECT_TRUE(session_->client_sizes.empty());
    EXPECT_FALSE(promote_typing_client(*session_, 1));
}

// The client is put on every list, twice on `clients`, and is stale for sessions 5 and 6. The
// notepad mutex is taken while the session mutex is held. Detaching empties all three lists and
// clears only the stale mark for this session, 5.
TEST_F(SizedSession, DetachingTakesTheClientOffEveryList) {
    auto client = attach_client(1);
    {
        std::lock_guard lock(session_->mutex);
        session_->attach_pending.push_back(client);
        session_->clients.push_back(client);
        std::lock_guard notepad(session_->notepad.mutex);
        session_->notepad.watchers.push_back(client);
    }
    {
        std::lock_guard lock(client->queue_mutex);
        client->queue.stale_sessions.insert(5);
        client->queue.stale_sessions.insert(6);
    }
    detach_client(*session_, client);
    EXPECT_FALSE(is_stale_for(*client, 5));
    EXPECT_TRUE(is_stale_for(*client, 6));
    std::lock_guard lock(session_->mutex);
    EXPECT_TRUE(session_->clients.empty());
    EXPECT_TRUE(session_->attach_pending.empty());
    EXPECT_TRUE(session_->notepad.watchers.empty());
}

}  // namespace
}  // namespace dera

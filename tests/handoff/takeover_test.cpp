// The takeover's own decisions, without a daemon around it: the hooks record what it
// hands on. The rehearsal must rebuild every terminal as the takeover does, and every
// unreaped child named in the handoff must get a reaper.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handoff/handoff_check.h"
#include "handoff/handoff_file.h"
#include "handoff/handoff_format.h"
#include "handoff/takeover.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/helpers.h"

namespace dera {
namespace {

// A terminal as the rehearsal or the takeover built it.
struct Built {
    bool restored = false;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;

    bool operator==(const Built&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Built& b) {
    return out << (b.restored ? "restored " : "fresh ") << b.cols << "x" << b.rows << " cells of "
               << b.cell_w << "x" << b.cell_h;
}

Built built_from(const TermEvents* box, bool restored) {
    if (box == nullptr) return Built{restored};
    return Built{restored, box->cols, box->rows, box->cell_width, box->cell_height};
}

std::vector<uint8_t> real_snapshot() {
    auto terminal = new_terminal(80, 24, 1'000'000);
    if (!terminal) return {};
    terminal->write("some output\r\n");
    auto snapshot = encode_snapshot(*terminal);
    if (!snapshot) return {};
    return {snapshot->begin(), snapshot->end()};
}

// A descriptor the takeover may take as a session's pty and close.
int spare_fd() {
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

TakeoverPlan plan_of(Handoff handoff) {
    TakeoverPlan plan;
    plan.lost.assign(handoff.sessions.size(), "");
    plan.own_child.assign(handoff.sessions.size(), true);
    plan.handoff = std::move(handoff);
    return plan;
}

TEST(Takeover, TheRehearsalBuildsTheTerminalsTheTakeoverAdopts) {
    const struct {
        const char* name;
        bool restorable;
        uint16_t cols, rows;
        uint32_t cell_w, cell_h;
        Built want;
    } cases[] = {
        {"ordinary", true, 100, 30, 9, 18, {true, 100, 30, 9, 18}},
        {"no cells, huge pixels", true, 0, 0, 1'000'000, 70'000, {true, 1, 1, 4096, 4096}},
        {"one pixel over", true, 80, 24, 4097, 4096, {true, 80, 24, 4096, 4096}},
        {"undecodable, huge pixels", false, 0, 24, 5000, 0xffff'ffff, {false, 1, 24, 4096, 4096}},
    };
    const std::vector<uint8_t> snapshot = real_snapshot();
    ASSERT_FALSE(snapshot.empty());
    Handoff handoff;
    handoff.version = "0.1.0+old";
    handoff.listener_fd = 1000;
    handoff.lock_fd = 1001;
    uint32_t id = 0;
    for (const auto& c : cases) {
        HandoffSession s;
        s.state.id = ++id;
        s.state.pid = 4000 + id;
        s.state.cols = c.cols;
        s.state.rows = c.rows;
        s.state.cell_w = c.cell_w;
        s.state.cell_h = c.cell_h;
        s.state.scrollback = 1'000'000;
        s.pty_fd = spare_fd();
        s.snapshot = c.restorable ? snapshot : std::vector<uint8_t>{9, 9, 9};
        handoff.sessions.push_back(std::move(s));
    }

    // The rehearsal, on the file as the new executable reads it.
    auto bytes = write_handoff(handoff);
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto file = make_handoff_file("/tmp/dera.sock", 5);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(write_all(file->get(), *bytes));
    std::vector<Built> rehearsed;
    auto counts = handoff_check(file->get(), [&](const HandoffSession&, const RebuiltTerminal& r) {
        rehearsed.push_back(
            built_from(r.terminal ? r.terminal->events : nullptr, !r.not_restored.has_value()));
    });
    ASSERT_TRUE(counts) << counts.error().text();
    EXPECT_EQ(counts->sessions, std::size(cases));

    // The takeover, on the same records.
    std::vector<std::shared_ptr<Session>> adopted;
    TakeoverHooks hooks;
    hooks.register_session = [&](const std::shared_ptr<Server>&,
                                 const std::shared_ptr<Session>& session) -> Result<void> {
        adopted.push_back(session);
        return {};
    };
    hooks.reap_stray = [](const std::shared_ptr<Server>&, int32_t) {};
    EXPECT_EQ(adopt_handoff(nullptr, plan_of(handoff), hooks), std::size(cases));

    ASSERT_EQ(rehearsed.size(), std::size(cases));
    ASSERT_EQ(adopted.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::lock_guard lock(adopted[i]->mutex);
        const Built took = built_from(adopted[i]->terminal.events, cases[i].restorable);
        EXPECT_EQ(took, cases[i].want) << cases[i].name;
        EXPECT_EQ(rehearsed[i], took) << cases[i].name;
    }
}

TEST(Takeover, EveryUnreapedChildGetsAReaper) {
    Handoff handoff;
    handoff.version = "0.1.0+old";
    handoff.stray_pids = {301, 302, 303};
    // Two sessions that cannot be adopted: the program of the first is a child of this
    // process and runs on without its session, that of the second is not.
    for (uint32_t id : {1u, 2u}) {
        HandoffSession s;
        s.state.id = id;
        s.state.pid = 400 + id;
        s.pty_fd = 900 + static_cast<int32_t>(id);
        handoff.sessions.push_back(std::move(s));
    }
    TakeoverPlan plan = plan_of(std::move(handoff));
    plan.lost = {"its pty (descriptor 901) isn't open", "its pty (descriptor 902) isn't open"};
    plan.own_child = {true, false};

    std::vector<int32_t> reaped;
    TakeoverHooks hooks;
    hooks.register_session = [](const std::shared_ptr<Server>&,
                                const std::shared_ptr<Session>&) -> Result<void> {
        ADD_FAILURE() << "a lost session was registered";
        return {};
    };
    hooks.reap_stray = [&](const std::shared_ptr<Server>&, int32_t pid) { reaped.push_back(pid); };
    EXPECT_EQ(adopt_handoff(nullptr, std::move(plan), hooks), 0u);
    EXPECT_EQ(reaped, (std::vector<int32_t>{301, 302, 303, 401}));
}

}  // namespace
}  // namespace dera

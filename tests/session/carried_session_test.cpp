// The value a session carries across an upgrade: every field through a new session and
// back out of it, and a job busy at the takeover that keeps counting as working.
#include "session/carried_session.h"

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/service_hooks.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/fd.h"

namespace dera {

// Failures name the field that went astray.
void PrintTo(const CarriedSession& c, std::ostream* os) {
    const auto bytes = [](const std::vector<uint8_t>& b) {
        std::string text = "\"";
        for (const uint8_t byte : b) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            text += byte >= 0x20 && byte < 0x7f ? std::string(1, static_cast<char>(byte)) : hex;
        }
        return text + "\"";
    };
    *os << "{id " << c.id << ", key \"" << c.key << "\", pid " << c.pid << ", argv";
    for (const auto& arg : c.argv) *os << " \"" << arg << "\"";
    *os << ", created " << c.created << ", " << c.cols << "x" << c.rows << " cells of " << c.cell_w
        << "x" << c.cell_h << " px, scrollback " << c.scrollback << ", pending input "
        << bytes(c.pending_input) << ", held input ";
    if (c.held_input) {
        *os << bytes(c.held_input->data) << " due in " << c.held_input->ms_left << " ms";
    } else {
        *os << "none";
    }
    *os << ", colours ";
    if (c.colors) {
        *os << (c.colors->dark ? "dark " : "light ") << bytes(c.colors->rgb);
    } else {
        *os << "none";
    }
    *os << ", close requested " << c.close_requested << ", title \"" << c.title << "\", cwd \""
        << c.cwd << "\", program \"" << c.program << "\", busy " << c.busy << ", notepad";
    for (const auto& part : c.notepad)
        *os << " [rev " << part.rev << ": " << bytes(part.data) << "]";
    *os << ", progress busy " << c.progress_busy << ", seen " << c.progress_busy_seen << "}";
}

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Every field away from its default.
CarriedSession every_field_set() {
    CarriedSession c;
    c.id = 17;
    c.key = "key-17";
    c.pid = 4242;
    c.argv = {"/bin/sh", "-c", "echo ü"};
    c.created = 1'765'432'100;
    c.cols = 132;
    c.rows = 43;
    c.cell_w = 11;
    c.cell_h = 23;
    c.scrollback = 123'456;
    c.pending_input = {'l', 's', '\r', 0x00, 0xff};
    c.held_input = CarriedHeldInput{bytes_of("held"), 1234};  // within the 5 s a session waits
    std::vector<uint8_t> rgb(57);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(0x80 + i);
    c.colors = CarriedColors{true, rgb};
    c.close_requested = true;
    c.title = "a title";
    c.cwd = "/home/someone";
    c.program = "vim";
    c.busy = true;
    c.notepad = {{3, bytes_of("part 0")}, {9, bytes_of("part 1")}};
    c.progress_busy = true;
    c.progress_busy_seen = true;
    return c;
}

// A session made from `carried` as the takeover makes it: its terminal at the carried
// size and cell pixels, and a pty master.
std::shared_ptr<Session> carried_session(const CarriedSession& carried, MonoTime now) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return nullptr;
    }
    ::close(slave);
    auto terminal = new_terminal(carried.cols, carried.rows, carried.scrollback);
    if (!terminal) {
        ::close(master);
        ADD_FAILURE() << terminal.error().text();
        return nullptr;
    }
    terminal->resize(carried.cols, carried.rows, carried.cell_w, carried.cell_h);
    auto session = make_carried_session(carried, std::move(*terminal), UniqueFd(master), now);
    if (!session) {
        ADD_FAILURE() << session.error().text();
        return nullptr;
    }
    return *session;
}

// What goes into a new session comes out of it unchanged. The size (cols, rows and the
// cell pixels) is not copied into the session: it comes back from the terminal, which the
// takeover builds at the carried size. progress_busy goes into the terminal's event box
// and is read back from there.
TEST(CarriedSession, EveryFieldComesBackOutOfTheNewSession) {
    const CarriedSession sent = every_field_set();
    const MonoTime now = MonoClock::now();
    const auto session = carried_session(sent, now);
    ASSERT_NE(session, nullptr);
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(carried_state(*session, now), sent);
}

// Keep-awake counts a session as working while its busy foreground printed within the
// last minute. The handoff does not say when the session printed last: a job busy at the
// takeover counts as having printed then, so one that works in silence keeps the host
// awake across the upgrade.
TEST(CarriedSession, ABusyJobCountsAsHavingPrintedAtTheTakeover) {
    struct Case {
        const char* name;
        bool busy;
        std::chrono::seconds later;
        bool working;
    };
    const Case cases[] = {
        {"busy, at the takeover", true, 0s, true},
        {"busy, 59 s after", true, 59s, true},
        {"busy, 61 s after without printing", true, 61s, false},
        {"idle, at the takeover", false, 0s, false},
    };
    for (const Case& c : cases) {
        CarriedSession carried = every_field_set();
        carried.busy = c.busy;
        carried.progress_busy = false;  // busy through its foreground only
        const MonoTime now = MonoClock::now();
        const auto session = carried_session(carried, now);
        ASSERT_NE(session, nullptr) << c.name;
        std::lock_guard lock(session->mutex);
        EXPECT_EQ(session_is_working(*session, now + c.later), c.working) << c.name;
    }
}

}  // namespace
}  // namespace dera

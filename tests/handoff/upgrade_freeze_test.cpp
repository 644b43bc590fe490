// The upgrade's freeze goes on only once every session's I/O thread has parked. The I/O
// thread here is the test's own: it takes the wake byte, stays busy as long as the test
// says, and then parks as the session's loop does. The new executable is a script whose
// rehearsal refuses with what it found: whether the thread had parked before it ran.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handoff/upgrade.h"
#include "server/server.h"
#include "session/session.h"
#include "term/terminal.h"

namespace dera {
namespace {

using namespace std::chrono_literals;

// A pid above the kernel's limit: nobody's.
constexpr pid_t kNobody = 0x7ffffff0;

class UpgradeFreeze : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir_template[] = "/tmp/dera-freeze-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        new_dera_ = dir_ + "/new-dera";
        std::ofstream(new_dera_) << "#!/bin/sh\n"
                                 << "if [ \"$3\" = read ]; then\n"
                                 << "  if [ -e '" << parked_mark()
                                 << "' ]; then echo 'dera: parked' >&2;\n"
                                 << "  else echo 'dera: busy' >&2; fi\n"
                                 << "  exit 1\n"
                                 << "fi\n"
                                 << "echo 'dera x takes over from handoff format 1'\n";
        ::chmod(new_dera_.c_str(), 0700);

        ServeConfig config;
        config.socket_path = dir_ + "/dera.sock";
        server_ = std::make_shared<Server>(config, 77);
        auto terminal = new_terminal(80, 24, 1'000'000);
        ASSERT_TRUE(terminal.ok());
        SessionSetup setup;
        setup.argv = {"prog"};
        setup.id = 1;
        setup.pid = kNobody;
        setup.terminal = std::move(*terminal);
        setup.pty = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        auto session = make_session(std::move(setup));
        ASSERT_TRUE(session.ok());
        session_ = *session;
        std::lock_guard lock(server_->sessions_mutex);
        server_->sessions[1] = session_;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string parked_mark() const { return dir_ + "/parked"; }

    // Plays the session's I/O thread: waits for the wake byte, stays busy for `busy`,
    // then parks until the session is thawed.
    std::thread io_thread(std::chrono::milliseconds busy) {
        return std::thread([this, busy] {
            pollfd woken{session_->wake_read.get(), POLLIN, 0};
            ::poll(&woken, 1, 30'000);
            std::this_thread::sleep_for(busy);
            std::ofstream(parked_mark()) << "";
            std::unique_lock lock(session_->mutex);
            session_->io_parked = true;
            session_->freeze_cond.notify_all();
            session_->freeze_cond.wait(lock, [&] { return !session_->frozen; });
            session_->io_parked = false;
        });
    }

    bool frozen() {
        std::lock_guard lock(session_->mutex);
        return session_->frozen;
    }

    std::string dir_;
    std::string new_dera_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<Session> session_;
};

TEST_F(UpgradeFreeze, ABusyIoThreadIsWaitedForUntilItParks) {
    std::thread io = io_thread(1s);
    EXPECT_EQ(upgrade_daemon(*server_, new_dera_).text, new_dera_ + " can't take over: parked");
    io.join();  // thawed by the refusal
    EXPECT_FALSE(frozen());
}

// Nobody takes the wake byte, as with an I/O thread stuck elsewhere: nothing of the
// session is read, and after the wait the session runs on.
TEST_F(UpgradeFreeze, AnIoThreadThatNeverParksStopsTheUpgrade) {
    EXPECT_EQ(upgrade_daemon(*server_, new_dera_).text, "session 1 didn't stop for the handoff");
    EXPECT_FALSE(frozen());
}

}  // namespace
}  // namespace dera

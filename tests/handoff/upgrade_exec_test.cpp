// The last moment of an upgrade, in this process: the new executable is a script that
// answers both checks and, during its rehearsal, loses its execute bit, so the exec
// fails and the test sees what was done just before it. While the rehearsal runs, the
// test starts a child of its own, as an alert's curl would start then: the list of
// children handed over was taken before it, so nobody would reap it after the exec.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/connection.h"
#include "files/file_answers.h"
#include "files/transfer.h"
#include "handoff/in_transit.h"
#include "handoff/upgrade.h"
#include "process/child_run.h"
#include "server/connection_writer.h"
#include "server/file_requests.h"
#include "server/server.h"
#include "support/read_message.h"
#include "support/waiting_thread.h"
#include "util/helpers.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 20s;

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kPatience;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Standard error goes to a file while it lives.
class StderrToFile {
  public:
    explicit StderrToFile(const std::string& path) : saved_(::fcntl(2, F_DUPFD_CLOEXEC, 3)) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    ~StderrToFile() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

  private:
    int saved_;
};

// A run of `sleep 60` on a thread of its own, and its pid once it is listed.
struct Sleeper {
    std::future<Result<ChildRun>> run;
    pid_t pid = -1;

    static Sleeper start() {
        const auto before = unreaped_children();
        Sleeper sleeper;
        sleeper.run = std::async(std::launch::async, [] {
            ChildSpec spec;
            spec.program = "/bin/sleep";
            spec.argv = {"sleep", "60"};
            spec.deadline = 120s;
            return run_child(spec);
        });
        wait_until([&] {
            for (const pid_t listed : unreaped_children()) {
                if (std::find(before.begin(), before.end(), listed) == before.end()) {
                    sleeper.pid = listed;
                }
            }
            return sleeper.pid > 0;
        });
        return sleeper;
    }

    bool alive() const { return ::kill(pid, 0) == 0; }
    // Reaped: no longer a child of this process, not even a zombie.
    bool reaped() const { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    // Ends the run whatever became of it.
    ~Sleeper() {
        if (!run.valid()) return;
        if (pid > 0 && run.wait_for(0s) != std::future_status::ready) ::kill(pid, SIGKILL);
        run.wait();
    }
    Sleeper() = default;
    Sleeper(Sleeper&&) = default;
    Sleeper& operator=(Sleeper&&) = default;
};

class UpgradeExec : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir_template[] = "/tmp/dera-exec-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        new_dera_ = dir_ + "/new-dera";
        // Run as anything but the checks (the exec, should it work after all), it fails.
        std::ofstream(new_dera_) << "#!/bin/sh\n"
                                 << "[ \"$1\" = handoff-check ] || exit 97\n"
                                 << "if [ \"$3\" = read ]; then\n"
                                 << "  : > '" << dir_ << "/rehearsing'\n"
                                 << "  i=0\n"
                                 << "  while [ ! -e '" << dir_ << "/go' ] && [ $i -lt 400 ]; do\n"
                                 << "    sleep 0.01; i=$((i+1))\n"
                                 << "  done\n"
                                 << "  chmod a-x \"$0\"\n"
                                 << "fi\n"
                                 << "echo 'dera x takes over from handoff format 1'\n";
        ::chmod(new_dera_.c_str(), 0700);
        // One whose exec works: run as anything but the checks, it exits with 97.
        steady_dera_ = dir_ + "/steady-dera";
        std::ofstream(steady_dera_) << "#!/bin/sh\n"
                                    << "[ \"$1\" = handoff-check ] || exit 97\n"
                                    << "echo 'dera x takes over from handoff format 1'\n";
        ::chmod(steady_dera_.c_str(), 0700);

        ServeConfig config;
        config.socket_path = dir_ + "/dera.sock";
        config.dropped_dir = dir_ + "/dropped";
        server_ = std::make_shared<Server>(config, 77);
        server_->listener.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        server_->lock_file.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
    std::string new_dera_;
    std::string steady_dera_;
    std::shared_ptr<Server> server_;
};

// Children running when the list was taken are handed over and left running; one
// started after it is killed and reaped before the exec. A file in transit is dropped
// and counted, and the failure is told as a failed exec, not as a refusal.
TEST_F(UpgradeExec, AChildStartedAfterTheListIsStoppedAndTheFilesGo) {
    auto connection = std::make_shared<Connection>(1, 1u << 20);
    server_->clients[1] = connection;
    const DropPlace place{server_->drop_folder, server_->drop_counter};
    ASSERT_EQ(begin_answer(connection->transfers, place, 4, "half.bin", 10),
              proto::Message(proto::FileAck{4, 0}));

    Sleeper early = Sleeper::start();
    ASSERT_GT(early.pid, 0);
    auto upgrade =
        std::async(std::launch::async, [&] { return upgrade_daemon(*server_, new_dera_); });
    const bool rehearsing =
        wait_until([&] { return std::filesystem::exists(dir_ + "/rehearsing"); });
    Sleeper late;
    if (rehearsing) late = Sleeper::start();
    std::ofstream(dir_ + "/go") << "";
    const UpgradeFailure failure = upgrade.get();
    ASSERT_TRUE(rehearsing);
    ASSERT_GT(late.pid, 0);

    EXPECT_TRUE(failure.exec_failed);
    EXPECT_EQ(failure.text, "can't run " + new_dera_ + ": Permission denied (os error 13)");
    EXPECT_EQ(failure.files_dropped, 1u);
    EXPECT_TRUE(connection->transfers.map.empty());
    EXPECT_TRUE(std::filesystem::is_empty(*server_->drop_folder));

    EXPECT_FALSE(late.alive());
    EXPECT_TRUE(late.reaped());
    const auto listed = unreaped_children();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), late.pid), 0);
    ASSERT_EQ(late.run.wait_for(kPatience), std::future_status::ready);
    const auto late_run = late.run.get();
    ASSERT_TRUE(late_run);
    EXPECT_TRUE(late_run->wait_failed);

    EXPECT_TRUE(early.alive());
    EXPECT_EQ(std::count(listed.begin(), listed.end(), early.pid), 1);
    // The descriptors that would have crossed the exec are close-on-exec again.
    EXPECT_EQ(::fcntl(server_->listener.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(server_->lock_file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// A file whose finish outlasts the wait for the files in transit (a disk that hangs)
// refuses the upgrade before anything is said to be handed over, and touches nothing:
// the other file stays in transit, the descriptors stay close-on-exec, and the held file
// finishes once let go.
TEST_F(UpgradeExec, AFileStillFinishingRefusesTheUpgrade) {
    std::ofstream(dir_ + "/go") << "";
    auto half = std::make_shared<Connection>(1, 1u << 20);
    auto finishing = std::make_shared<Connection>(2, 1u << 20);
    server_->clients[1] = half;
    server_->clients[2] = finishing;
    const DropPlace place{server_->drop_folder, server_->drop_counter};
    ASSERT_EQ(begin_answer(half->transfers, place, 4, "half.bin", 10),
              proto::Message(proto::FileAck{4, 0}));

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool let_go = false;
    transfer_finishing_hook = [&] {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, kPatience, [&] { return let_go; });  // bounded: see below
    };
    std::optional<proto::Message> answer;
    std::thread finisher(
        [&] { answer = begin_answer(finishing->transfers, place, 9, "empty.txt", 0); });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kPatience, [&] { return entered; });
    }
    // An upgrade that waited for the file without limit would get it once the hook gives
    // up, and fail the checks below rather than hang.
    UpgradeFailure failure;
    if (entered) {
        StderrToFile log(dir_ + "/log");
        failure = upgrade_daemon(*server_, new_dera_);
    }
    {
        std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    }
    finisher.join();
    transfer_finishing_hook = nullptr;
    ASSERT_TRUE(entered);

    EXPECT_EQ(failure.text, "a file for a pane is still being written; try again in a moment");
    EXPECT_FALSE(failure.exec_failed);
    EXPECT_EQ(read_file(dir_ + "/log").find("handing"), std::string::npos)
        << read_file(dir_ + "/log");
    ASSERT_EQ(half->transfers.map.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(half->transfers.map.at(4).part_path));
    EXPECT_EQ(::fcntl(server_->listener.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(server_->lock_file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const auto* done = answer ? std::get_if<proto::FileDone>(&*answer) : nullptr;
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->ok) << done->text;
    EXPECT_TRUE(std::filesystem::exists(done->text));
}

// A file whose finish holds its connection's files for a moment when the upgrade comes
// to take them: the upgrade waits for it and goes through to its exec.
TEST_F(UpgradeExec, AFileFinishingAsTheFilesAreTakenIsWaitedFor) {
    std::ofstream(dir_ + "/go") << "";
    auto finishing = std::make_shared<Connection>(2, 1u << 20);
    server_->clients[2] = finishing;
    const DropPlace place{server_->drop_folder, server_->drop_counter};

    std::atomic<pid_t> upgrader{0};
    std::promise<UpgradeFailure> upgraded;
    auto failure = upgraded.get_future();
    std::atomic<bool> entered{false};
    transfer_finishing_hook = [&] {
        entered = true;
        // Held until the upgrade waits for the file (or has given up on it), then a while
        // longer: a disk that takes its time.
        while (upgrader == 0) std::this_thread::yield();
        wait_until([&] {
            return test_support::sleeps_on(upgrader, finishing->transfers.mutex.native_handle()) ||
                   failure.wait_for(0s) == std::future_status::ready;
        });
        std::this_thread::sleep_for(300ms);
    };
    std::optional<proto::Message> answer;
    std::thread finisher(
        [&] { answer = begin_answer(finishing->transfers, place, 9, "empty.txt", 0); });
    std::thread upgrade;
    if (wait_until([&] { return entered.load(); })) {
        upgrade = std::thread([&] {
            upgrader = test_support::this_thread_id();
            upgraded.set_value(upgrade_daemon(*server_, new_dera_));
        });
    }
    finisher.join();
    if (upgrade.joinable()) upgrade.join();
    transfer_finishing_hook = nullptr;
    ASSERT_TRUE(entered);

    const UpgradeFailure result = failure.get();
    EXPECT_TRUE(result.exec_failed) << result.text;
    EXPECT_EQ(result.files_dropped, 0u);
    const auto* done = answer ? std::get_if<proto::FileDone>(&*answer) : nullptr;
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->ok) << done->text;
}

// A file that finishes while the upgrade waits to take the files is saved, logged and
// answered before the exec ends its connection: the sender learns of it. The upgrade
// runs in a child of the test process whose exec works, and the test is the client at
// the far end of the connection's socket. The connection's writer has its turn only once
// the upgrade waits for it, as on a host where it has not been scheduled yet: an upgrade
// that did not wait would run straight on to its exec. The child's threads share one
// processor, so the upgrade, woken when the file lets go of the files, runs before the
// file's request goes on: an answer given only after that would come too late.
TEST_F(UpgradeExec, AFileSavedJustBeforeTheExecIsAnsweredFirst) {
    int sockets[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const std::string log_path = dir_ + "/log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(sockets[1]);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, 2);
        cpu_set_t one{};
        CPU_ZERO(&one);
        CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);

        const pid_t upgrader = ::getpid();  // this thread
        auto connection = std::make_shared<Connection>(1, 1u << 20);
        server_->clients[1] = connection;
        std::thread([upgrader, server = server_, connection, fd = sockets[0]] {
            if (test_support::wait_until_sleeping_on(
                    upgrader, connection->sent_wake.native_handle(), sizeof(pthread_cond_t))) {
                client_writer_loop(server, connection, UniqueFd(fd));
            }
        }).detach();
        handle_file_begin(*server_, *connection, proto::FileBegin{7, "whole.txt", 5});

        std::atomic<bool> entered{false};
        transfer_finishing_hook = [&] {
            entered = true;
            if (!test_support::wait_until_sleeping_on(
                    upgrader, connection->transfers.mutex.native_handle())) {
                ::_exit(3);
            }
        };
        std::thread([&] {
            handle_file_data(*connection,
                             proto::FileData{7, kPieceLast, {'h', 'e', 'l', 'l', 'o'}});
        }).detach();
        if (!wait_until([&] { return entered.load(); })) ::_exit(4);
        const UpgradeFailure failure = upgrade_daemon(*server_, steady_dera_);
        log_line("test: the upgrade came back: " + failure.text);
        ::_exit(1);
    }
    ::close(sockets[0]);
    const UniqueFd client(sockets[1]);
    const struct timeval patience { 20, 0 };
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<proto::Message> received;
    while (auto message = test_support::read_message(client.get())) received.push_back(*message);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string log = read_file(log_path);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 97)
        << "the upgrade did not reach its exec: " << status << "\n"
        << log;
    ASSERT_EQ(received.size(), 2u) << log;
    EXPECT_EQ(received[0], proto::Message(proto::FileAck{7, 0}));
    const auto* done = std::get_if<proto::FileDone>(&received[1]);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->ok) << done->text;
    EXPECT_EQ(read_file(done->text), "hello");
    const size_t saved = log.find("a file for a pane: 5 bytes, saved in ");
    const size_t handing = log.find("handing 0 session(s)");
    EXPECT_NE(saved, std::string::npos) << log;
    EXPECT_NE(handing, std::string::npos) << log;
    EXPECT_LT(saved, handing) << log;
}

}  // namespace
}  // namespace dera

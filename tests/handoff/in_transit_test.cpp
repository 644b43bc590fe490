// The files in transit as the upgrade holds them just before its exec: a file in its
// finishing step (flushed, not yet renamed) is held there by the test through the
// finishing hook, while the test takes every connection's files as the upgrade does.
#include "handoff/in_transit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/connection.h"
#include "files/file_answers.h"
#include "files/temp_folder.h"
#include "files/transfer.h"
#include "server/server.h"
#include "support/waiting_thread.h"

namespace dera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a test that passes never waits this long.
constexpr auto kPatience = 20s;

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Everything under `folder`, relative to it, sorted.
std::vector<std::string> entries_under(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool has_part_file(const std::vector<std::string>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const std::string& e) { return e.ends_with(".part"); });
}

// Holds the first file that reaches its finishing step there until let go.
class FinishHold {
  public:
    FinishHold() {
        transfer_finishing_hook = [this] {
            std::unique_lock lock(mutex_);
            if (used_) return;
            used_ = true;
            entered_ = true;
            changed_.notify_all();
            // Bounded, so that a hold that never gives up fails the test instead of hanging it.
            changed_.wait_for(lock, kPatience, [&] { return let_go_; });
        };
    }
    ~FinishHold() {
        let_go();
        transfer_finishing_hook = nullptr;  // every thread that could call it has ended
    }

    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return entered_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool used_ = false;
    bool entered_ = false;
    bool let_go_ = false;
};

class HeldFiles : public ::testing::Test {
  public:
    HeldFiles() {
        ServeConfig config;
        config.socket_path = tmp / "dera.sock";
        config.dropped_dir = tmp / "dropped";
        server = std::make_unique<Server>(config, 1);
        // In id order, the one that stays half sent comes first: its mutex is taken
        // before the finishing one's is waited for.
        half = add_connection(1);
        finishing = add_connection(2);
    }

    std::shared_ptr<Connection> add_connection(uint64_t id) {
        auto connection = std::make_shared<Connection>(id, 1u << 20);
        server->clients[id] = connection;
        return connection;
    }

    DropPlace place() { return DropPlace{server->drop_folder, counter}; }

    // A file of ten bytes of which three have arrived, on `half`.
    void start_half_file() {
        ASSERT_EQ(begin_answer(half->transfers, place(), 1, "half.bin", 10),
                  proto::Message(proto::FileAck{1, 0}));
        ASSERT_EQ(piece_answer(half->transfers, 1, kPieceMore, bytes("abc")),
                  std::optional<proto::Message>(proto::FileAck{1, 3}));
    }

    std::string dropped() const { return *server->drop_folder; }

    // Whether nobody holds the mutex now.
    template <typename Mutex>
    static bool is_free(Mutex& mutex) {
        if (!mutex.try_lock()) return false;
        mutex.unlock();
        return true;
    }

    TempFolder tmp;
    std::unique_ptr<Server> server;
    std::atomic<uint32_t> counter{1};
    std::shared_ptr<Connection> half;
    std::shared_ptr<Connection> finishing;
};

// The two ways a file finishes: its last piece, and a FileBegin of zero bytes. The
// answer is handed over while the files are still locked, as a connection queues it.
struct Finish {
    const char* what;
    std::function<void(HeldFiles&, Connection&, const TransferAnswer&)> run;
};

const Finish kFinishes[] = {
    {"the last piece",
     [](HeldFiles& t, Connection& c, const TransferAnswer& answer) {
         EXPECT_EQ(begin_answer(c.transfers, t.place(), 7, "whole.txt", 5),
                   proto::Message(proto::FileAck{7, 0}));
         receive_file_piece(c.transfers, 7, kPieceMore, bytes("hello"), answer);
     }},
    {"an empty file",
     [](HeldFiles& t, Connection& c, const TransferAnswer& answer) {
         begin_transfer(c.transfers, t.place(), 7, "whole.txt", 0, answer);
     }},
};

std::string saved_path(const std::optional<proto::Message>& answer) {
    const auto* done = answer ? std::get_if<proto::FileDone>(&*answer) : nullptr;
    if (done == nullptr) return "<not a FileDone>";
    return done->ok ? done->text : "<not saved: " + done->text + ">";
}

// The files are taken only once the finishing file is done: at that moment it has its
// final name and no part file, its answer has been given, and the half sent one is
// dropped. The finishing file is let go only once the taker waits for it, and its answer
// is held back a moment unless the files are taken meanwhile: given before they can be
// taken, as it must be, it is there at the drop; given after, it would come too late.
TEST_F(HeldFiles, TakingThemWaitsForAFileThatIsFinishing) {
    for (const Finish& finish : kFinishes) {
        SCOPED_TRACE(finish.what);
        start_half_file();
        FinishHold hold;
        std::atomic<bool> taken{false};
        std::optional<proto::Message> answer;  // written under the finishing file's lock
        std::thread finisher([&] {
            finish.run(*this, *finishing, [&](const proto::Message& m) {
                for (const auto until = Clock::now() + 200ms; !taken && Clock::now() < until;) {
                    std::this_thread::sleep_for(1ms);
                }
                answer = m;
            });
        });
        const bool entered = hold.wait_entered();

        std::vector<std::string> at_the_drop;
        std::optional<proto::Message> answer_at_the_drop;
        std::vector<DroppedFile> gone;
        bool held = false;
        std::atomic<pid_t> taker{0};
        std::thread upgrade([&] {
            taker = test_support::this_thread_id();
            auto in_transit = FilesInTransit::hold(*server, Clock::now() + kPatience);
            if (in_transit) {
                held = true;
                answer_at_the_drop = answer;
                gone = in_transit->drop();
                at_the_drop = entries_under(dropped());  // where the exec would come
            }
            taken = true;
        });
        while (taker == 0) std::this_thread::yield();
        // Let go once the taker waits for the file (or took the files without waiting).
        const auto* lock_word = finishing->transfers.mutex.native_handle();
        bool taker_waited = false;
        for (const auto deadline = Clock::now() + kPatience; !taken && Clock::now() < deadline;) {
            if ((taker_waited = test_support::sleeps_on(taker, lock_word))) break;
            std::this_thread::sleep_for(1ms);
        }
        hold.let_go();
        finisher.join();
        upgrade.join();

        ASSERT_TRUE(entered);
        EXPECT_TRUE(taker_waited);
        ASSERT_TRUE(held);
        EXPECT_TRUE(answer_at_the_drop.has_value());
        EXPECT_EQ(answer_at_the_drop, answer);
        const std::string path = saved_path(answer);
        ASSERT_TRUE(path.ends_with("/whole.txt")) << path;
        EXPECT_EQ(at_the_drop, (std::vector<std::string>{
                                   fs::relative(fs::path(path).parent_path(), dropped()).string(),
                                   fs::relative(path, dropped()).string()}));
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].connection, half);
        EXPECT_EQ(gone[0].xfer, 1u);
        EXPECT_TRUE(half->transfers.map.empty());
        fs::remove_all(dropped());
    }
}

// A file that stays in its finishing step past the deadline (a disk that hangs) gives
// up the hold: every lock taken is let go and nothing is dropped. Let go, the file
// finishes as if nothing had happened, and the files can be taken again.
TEST_F(HeldFiles, AFileFinishingPastTheDeadlineGivesUpTheHold) {
    for (const Finish& finish : kFinishes) {
        SCOPED_TRACE(finish.what);
        start_half_file();
        FinishHold hold;
        std::optional<proto::Message> answer;
        std::thread finisher(
            [&] { finish.run(*this, *finishing, [&](const proto::Message& m) { answer = m; }); });
        const bool entered = hold.wait_entered();
        if (entered) {
            const auto before = entries_under(dropped());
            EXPECT_TRUE(has_part_file(before));
            EXPECT_FALSE(FilesInTransit::hold(*server, Clock::now() + 100ms));
            EXPECT_TRUE(is_free(server->clients_mutex));
            EXPECT_TRUE(is_free(half->transfers.mutex));
            EXPECT_EQ(half->transfers.map.size(), 1u);
            EXPECT_EQ(entries_under(dropped()), before);
        }
        hold.let_go();
        finisher.join();
        ASSERT_TRUE(entered);

        const std::string path = saved_path(answer);
        ASSERT_TRUE(path.ends_with("/whole.txt")) << path;
        EXPECT_TRUE(fs::exists(path));
        auto in_transit = FilesInTransit::hold(*server, Clock::now() + kPatience);
        ASSERT_TRUE(in_transit);
        EXPECT_EQ(in_transit->drop().size(), 1u);
        in_transit->release();
        const auto after = entries_under(dropped());
        EXPECT_FALSE(has_part_file(after));
        EXPECT_EQ(after.size(), 2u);  // the finished file and its folder
        fs::remove_all(dropped());
    }
}

}  // namespace
}  // namespace dera

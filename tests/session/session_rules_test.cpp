// The session's rules that need no program and no terminal: the size list, the
// finished-command duration, the exit message and the pty write queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/byte_queue.h"
#include "session/client_sizes.h"
#include "session/exit_watcher.h"
#include "session/session_io.h"

namespace dera {
namespace {

// The three sizes share the 8x16 cell, so they differ only in columns and rows.
constexpr PtySize k80x24{80, 24, 8, 16};
constexpr PtySize k120x40{120, 40, 8, 16};
constexpr PtySize k100x30{100, 30, 8, 16};

// Client ids in list order; the tests treat the last entry as the deciding client.
std::vector<uint64_t> order(const std::vector<ClientSize>& sizes) {
    std::vector<uint64_t> ids;
    for (const auto& s : sizes) ids.push_back(s.client_id);
    return ids;
}

// False when `got` is empty, so an expected size that comes back as nullopt fails the check
// instead of being compared.
bool same(std::optional<PtySize> got, PtySize want) {
    return got && got->cols == want.cols && got->rows == want.rows && got->cell_w == want.cell_w &&
           got->cell_h == want.cell_h;
}

// An attach appends the client and returns its size at once; re-attaching client 1 with 100x30
// takes it from the front and puts it after 2, turning {1, 2} into {2, 1}.
TEST(ClientSizes, TheNewestAttacherDecides) {
    std::vector<ClientSize> sizes;
    EXPECT_TRUE(same(record_client_size(sizes, 1, k80x24, true), k80x24));
    EXPECT_TRUE(same(record_client_size(sizes, 2, k120x40, true), k120x40));
    EXPECT_EQ(order(sizes), (std::vector<uint64_t>{1, 2}));
    // Attaching again moves the first client back to the end.
    EXPECT_TRUE(same(record_client_size(sizes, 1, k100x30, true), k100x30));
    EXPECT_EQ(order(sizes), (std::vector<uint64_t>{2, 1}));
}

// Client 1 is not last, so its plain resize is stored in place (sizes[0].cols becomes 100) and
// returns nothing; dropping client 2 then leaves 1 last, and its stored 100x30 comes back.
TEST(ClientSizes, AResizeFromAnotherClientWaitsForLater) {
    std::vector<ClientSize> sizes;
    (void)record_client_size(sizes, 1, k80x24, true);
    (void)record_client_size(sizes, 2, k120x40, true);

    EXPECT_FALSE(record_client_size(sizes, 1, k100x30, false).has_value());
    EXPECT_EQ(order(sizes), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(sizes[0].cols, 100);

    // The deciding client leaves: the second-last takes over with its newer size.
    EXPECT_TRUE(same(drop_client_size(sizes, 2), k100x30));
    EXPECT_EQ(order(sizes), (std::vector<uint64_t>{1}));
}

// Client 1 is last, so its resize applies; client 7 has no entry, so it is appended, becomes last
// and its 100x30 applies too.
TEST(ClientSizes, ResizeOfTheDecidingOrAnUnknownClientApplies) {
    std::vector<ClientSize> sizes;
    (void)record_client_size(sizes, 1, k80x24, true);
    EXPECT_TRUE(same(record_client_size(sizes, 1, k120x40, false), k120x40));
    EXPECT_TRUE(same(record_client_size(sizes, 7, k100x30, false), k100x30));
    EXPECT_EQ(order(sizes), (std::vector<uint64_t>{1, 7}));
}

// Dropping a client that is not last (1) or absent (9) returns nothing; dropping the last one
// returns nothing because no entry remains to take over.
TEST(ClientSizes, DetachingAnyOtherClientChangesNothing) {
    std::vector<ClientSize> sizes;
    (void)record_client_size(sizes, 1, k80x24, true);
    (void)record_client_size(sizes, 2, k120x40, true);
    EXPECT_FALSE(drop_client_size(sizes, 1).has_value());
    EXPECT_FALSE(drop_client_size(sizes, 9).has_value());
    EXPECT_FALSE(drop_client_size(sizes, 2).has_value());  // the last one: nobody is left
    EXPECT_TRUE(sizes.empty());
}

// A size is returned only when the typist actually moves to the end; already last or unknown both
// give nullopt.
TEST(ClientSizes, TypingMovesTheTypistToTheEnd) {
    std::vector<ClientSize> sizes;
    (void)record_client_size(sizes, 1, k80x24, true);
    (void)record_client_size(sizes, 2, k120x40, true);
    EXPECT_TRUE(same(promote_client_size(sizes, 1), k80x24));
    EXPECT_EQ(order(sizes), (std::vector<uint64_t>{2, 1}));
    EXPECT_FALSE(promote_client_size(sizes, 1).has_value());  // already deciding
    EXPECT_FALSE(promote_client_size(sizes, 5).has_value());  // no entry
}

// Worked cases: 59 400 ms rounds to 59 s, while 59 600 rounds to 60 s and shows as "1m 0s"; 7 531
// 000 ms is 7531 s, that is 2h 5m 31s, and the seconds are cut once hours show.
TEST(FinishedDuration, RoundsToTheNearestSecondThenCuts) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0s"},          {59'400, "59s"},        {59'600, "1m 0s"},    {119'600, "2m 0s"},
        {180'000, "3m 0s"}, {3'599'400, "59m 59s"}, {7'531'000, "2h 5m"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(finished_duration_text(std::chrono::milliseconds(ms)), text) << ms;
    }
}

// The argument is a wait status: 3 << 8 puts exit status 3 in the high byte, a low byte of 9 is
// signal 9, and the 0x80 core-dump bit is ignored, so 0x8B reports signal 11.
TEST(ExitMessage, ExitStatusOrSignal) {
    EXPECT_EQ(exit_message(3 << 8), "its program exited (status 3)");
    EXPECT_EQ(exit_message(0), "its program exited (status 0)");
    EXPECT_EQ(exit_message(9), "its program was ended by signal 9");
    EXPECT_EQ(exit_message(0x80 | 11), "its program was ended by signal 11");  // core dumped
}

// "abcabc" less two bytes leaves "cabc" as one span; then 4 + 200 000 − 100 000 = 100 004 bytes,
// and the last one is 'z', so the whole rest is still one contiguous front after compaction.
TEST(ByteQueue, WritesFromTheFrontInOnePiece) {
    ByteQueue q;
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    q.append(abc);
    q.append(abc);
    q.consume(2);
    EXPECT_EQ(std::string(q.front().begin(), q.front().end()), "cabc");
    std::vector<uint8_t> big(200'000, 'z');
    q.append(big);
    q.consume(100'000);  // compacts
    EXPECT_EQ(q.size(), 100'004u);
    EXPECT_EQ(q.front().back(), 'z');
    q.consume(q.size());
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace dera

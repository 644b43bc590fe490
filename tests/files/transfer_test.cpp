// Files in transit from FileBegin to FileDone, in a dropped-files folder of the test's
// own: what each step answers and what it leaves on disk.
#include "files/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "file_answers.h"
#include "temp_folder.h"

namespace dera {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Everything under the dropped-files folder, as paths relative to it.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> found;
    // The iterator throws when the folder doesn't exist, so this is only called after a begin has
    // made the dropped-files folder; sorting keeps the order stable for comparisons.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

class TransferTest : public ::testing::Test {
  protected:
    // Every call shares the fixture's folder, counter and transfer table, so state carries over
    // from one call to the next within a test.
    proto::Message begin(uint32_t xfer, std::string name, uint64_t size) {
        return begin_answer(transfers, DropPlace{folder, counter}, xfer, name, size);
    }
    std::optional<proto::Message> piece(uint32_t xfer, std::string_view data,
                                        uint8_t last = kPieceMore) {
        const auto data_bytes = bytes(data);
        return piece_answer(transfers, xfer, last, data_bytes);
    }
    // Turns an answer into a single string: the text of a failed FileDone, "<saved>" for a
    // successful one, and "<not a FileDone>" for an acknowledgement or no answer at all.
    static std::string failure(const std::optional<proto::Message>& answer) {
        const auto* done = answer ? std::get_if<proto::FileDone>(&*answer) : nullptr;
        if (done == nullptr) return "<not a FileDone>";
        return done->ok ? "<saved>" : done->text;
    }
    // Gives the path that a successful FileDone carries; anything else gives a "<not saved:"
    // marker with the failure text, which no real path matches.
    std::string saved(const std::optional<proto::Message>& answer) {
        const auto* done = answer ? std::get_if<proto::FileDone>(&*answer) : nullptr;
        if (done == nullptr || !done->ok) return "<not saved: " + failure(answer) + ">";
        return done->text;
    }

    // tmp is declared before folder, which is built from it, and transfers is declared last, so
    // transfers is destroyed before tmp removes the folder tree.
    TempFolder tmp;
    std::optional<std::string> folder = tmp / "dropped";
    std::atomic<uint32_t> counter{1};
    FileTransfers transfers;
};

TEST_F(TransferTest, StoresAFileSentInPieces) {
    // With 11 bytes announced, each ack carries the bytes received so far: 0 here, 5 after
    // "hello", and 5 again after an empty piece.
    EXPECT_EQ(begin(7, "notes.txt", 11), proto::Message(proto::FileAck{7, 0}));
    EXPECT_EQ(piece(7, "hello"), proto::Message(proto::FileAck{7, 5}));
    EXPECT_EQ(piece(7, ""), proto::Message(proto::FileAck{7, 5}));
    // 5 + 6 = 11 reaches the announced size, so this piece finishes the file without kPieceLast.
    const std::string path = saved(piece(7, " world"));  // the announced size ends it

    ASSERT_EQ(fs::path(path).filename(), "notes.txt");
    // The file sits in a per-file folder one level below the dropped-files folder, hence the two
    // parent steps.
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), *folder);
    EXPECT_EQ(contents(path), "hello world");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(entries(*folder).size(), 2u);  // the folder and the file, no part file
    EXPECT_TRUE(transfers.map.empty());
}

TEST_F(TransferTest, EmptyFileIsSavedAtOnce) {
    // With 0 bytes announced, begin itself answers with the saved FileDone and nothing is left in
    // the table.
    const std::string path = saved(begin(1, "empty", 0));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_TRUE(transfers.map.empty());
}

TEST_F(TransferTest, FailuresLeaveNothingBehind) {
    // In the first case 2 + 3 = 5 bytes pass the 4 announced; in the second the last piece comes
    // at 5 of 10; in the third a single piece exceeds kMaxFilePiece although the file announced 4
    // MiB.
    const struct {
        const char* what;
        uint64_t size;
        std::vector<std::pair<std::string, uint8_t>> pieces;
        std::string text;
    } cases[] = {
        {"more than announced",
         4,
         {{"ab", 0}, {"cde", 0}},
         "more arrived than the file was said to hold"},
        {"last piece too early", 10, {{"abc", 0}, {"de", kPieceLast}}, "5 of 10 bytes arrived"},
        {"a piece too large",
         4u << 20,
         {{std::string(kMaxFilePiece + 1, 'x'), 0}},
         "a piece too large"},
    };
    // The same id 3 serves every case, which works only because each failure removes its transfer
    // from the table along with its folder.
    for (const auto& c : cases) {
        ASSERT_EQ(begin(3, "f.bin", c.size), proto::Message(proto::FileAck{3, 0})) << c.what;
        std::optional<proto::Message> answer;
        for (const auto& [data, last] : c.pieces) answer = piece(3, data, last);
        EXPECT_EQ(failure(answer), c.text) << c.what;
        EXPECT_TRUE(transfers.map.empty()) << c.what;
        EXPECT_EQ(entries(*folder), std::vector<std::string>{}) << c.what;
    }
    // A whole piece of the largest size is taken.
    ASSERT_EQ(begin(4, "big", kMaxFilePiece + 1), proto::Message(proto::FileAck{4, 0}));
    // Announcing one byte more than kMaxFilePiece keeps a full piece from completing the file, so
    // the answer is an ack at offset kMaxFilePiece and not a FileDone.
    EXPECT_EQ(piece(4, std::string(kMaxFilePiece, 'x')),
              proto::Message(proto::FileAck{4, kMaxFilePiece}));
}

TEST_F(TransferTest, CancelAndUnknownIdsAnswerNothing) {
    ASSERT_EQ(begin(5, "a", 10), proto::Message(proto::FileAck{5, 0}));
    ASSERT_EQ(piece(5, "abc"), proto::Message(proto::FileAck{5, 3}));
    // A cancel gets no answer and takes the transfer's folder and part file with it.
    EXPECT_EQ(piece(5, "ignored", kPieceCancel), std::nullopt);
    EXPECT_EQ(entries(*folder), std::vector<std::string>{});
    // After the cancel, id 5 counts as unknown and gets no answer, as do a cancel and a last piece
    // for ids that were never begun.
    EXPECT_EQ(piece(5, "abc"), std::nullopt);
    EXPECT_EQ(piece(6, "abc", kPieceCancel), std::nullopt);
    EXPECT_EQ(piece(9, "abc", kPieceLast), std::nullopt);
}

TEST_F(TransferTest, AtMostFourAtOnce) {
    for (uint32_t xfer = 1; xfer <= 4; ++xfer) {
        ASSERT_EQ(begin(xfer, "f", 10), proto::Message(proto::FileAck{xfer, 0}));
    }
    EXPECT_EQ(failure(begin(5, "f", 10)), "more than 4 files at once");
    // A reused id replaces its transfer (whose folder goes) and is not counted twice.
    ASSERT_EQ(piece(2, "old"), proto::Message(proto::FileAck{2, 3}));
    // Beginning id 2 again replaces the transfer that held 3 bytes, so the table still holds four
    // and the limit isn't reached.
    EXPECT_EQ(begin(2, "g", 10), proto::Message(proto::FileAck{2, 0}));
    EXPECT_EQ(transfers.map.size(), 4u);
    // Each transfer has its folder and a part file from the moment it begins, so four transfers
    // give eight entries.
    EXPECT_EQ(entries(*folder).size(), 8u);  // four folders, four part files
    // Once one ends, another may begin.
    EXPECT_EQ(saved(piece(1, "0123456789")).empty(), false);
    EXPECT_EQ(begin(5, "f", 10), proto::Message(proto::FileAck{5, 0}));

    drop_all_transfers(transfers);
    EXPECT_TRUE(transfers.map.empty());
    // drop_all_transfers removes the folders still in progress but leaves the finished one, whose
    // folder and file are the two entries.
    EXPECT_EQ(entries(*folder).size(), 2u);  // only the file that was saved
}

TEST_F(TransferTest, RefusalsBeforeAnythingIsWritten) {
    EXPECT_EQ(failure(begin(1, "f", kMaxDropSize + 1)), "17.2 GB is more than rux sends (16 GB)");
    // Exactly 16 GiB passes the size test; whether it fits is the disk's matter.
    const std::string at_limit = failure(begin(1, "f", kMaxDropSize));
    // An ack means the size test passed and there was room; otherwise the only refusal accepted is
    // the room check, which depends on the disk the test runs on.
    EXPECT_TRUE(at_limit == "<not a FileDone>" || at_limit.starts_with("not enough room there"))
        << at_limit;
    // Clears a transfer that may have been accepted, so id 1 can be used again below.
    drop_all_transfers(transfers);

    std::optional<std::string> none;
    // With no folder to keep files in, begin refuses before anything is made.
    EXPECT_EQ(failure(begin_answer(transfers, DropPlace{none, counter}, 1, "f", 1)),
              "this ruxd has no home folder to keep files in");

    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    std::optional<std::string> link = tmp / "link";
    // A dropped-files folder that is a symlink is refused, and the check below shows nothing was
    // created in the folder it points to.
    EXPECT_EQ(failure(begin_answer(transfers, DropPlace{link, counter}, 1, "f", 1)),
              *link + " isn't a folder of this user's");
    EXPECT_EQ(entries(tmp / "real"), std::vector<std::string>{});
}

// A file is reported saved only once its data reached the disk, it closed cleanly and
// it has its final name; otherwise it goes with its folder.
TEST_F(TransferTest, FinishFailureRemovesTheFile) {
    // Builds a Transfer by hand, with its own folder, part path, final path and an open part file,
    // so that finish_transfer can be driven without any pieces being sent.
    const auto part_file = [&](const std::string& name) {
        Transfer transfer;
        const std::string dir = tmp / name;
        EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
        transfer.part_path = dir + "/.x.part";
        transfer.final_path = dir + "/x";
        transfer.fd.reset(::open(transfer.part_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        return transfer;
    };
    {
        // The data cannot be flushed (a pipe stands in for a failing file system).
        Transfer transfer = part_file("flush");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        // The pipe's read end is already closed and its write end takes the place of the file's
        // descriptor, so finishing fails with os error 22 and the whole per-file folder must be
        // removed.
        transfer.fd.reset(ends[1]);
        auto finished = finish_transfer(std::move(transfer));
        ASSERT_FALSE(finished.ok());
        EXPECT_EQ(finished.error().text(),
                  "couldn't finish " + (tmp / "flush/x") + ": Invalid argument (os error 22)");
        EXPECT_FALSE(fs::exists(tmp / "flush"));
    }
    {
        // The final name is taken by a folder.
        Transfer transfer = part_file("rename");
        // A folder at the final name makes finishing fail; only the start of the error text is
        // pinned, and the part file must be gone afterwards.
        ASSERT_EQ(::mkdir((tmp / "rename/x").c_str(), 0700), 0);
        auto finished = finish_transfer(std::move(transfer));
        ASSERT_FALSE(finished.ok());
        EXPECT_TRUE(finished.error().text().starts_with("couldn't finish " + (tmp / "rename/x")));
        EXPECT_FALSE(fs::exists(tmp / "rename/.x.part"));
    }
}

}  // namespace
}  // namespace dera

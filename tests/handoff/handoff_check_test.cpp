// The handoff check from both sides: small scripts stand in for new executables that
// answer well or badly, and the real executable answers the checks of its own files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "handoff/handoff_check.h"
#include "handoff/handoff_file.h"
#include "handoff/handoff_format.h"
#include "main/run_dera.h"
#include "util/helpers.h"
#include "util/version.h"

namespace dera {
namespace {

using std::chrono::milliseconds;
using testing::run_dera;

class Scripts : public ::testing::Test {
  protected:
    // mkdtemp fills in the Xs in place, so dir_ holds the unique folder it made, and TearDown
    // removes that folder with everything the scripts left in it.
    void SetUp() override {
        char dir_template[] = "/tmp/dera-check-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // An executable shell script with `body`.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }

    std::string dir_;
};

TEST_F(Scripts, AnswersRefusalsAndMisbehaviour) {
    const std::string good = script("good", "echo 'dera 9.9.9+x takes over from handoff format 1'");
    // A lone takes-over line followed by a clean exit gives an answer that parses as TakesOver.
    auto answer = run_handoff_check(good, std::nullopt, milliseconds(5000));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(parse_handoff_check_answer(*answer).kind, CheckAnswer::Kind::TakesOver);

    struct Case {
        std::string path;
        std::string error;
    };
    const std::string missing = dir_ + "/missing";
    // The right line followed by 5000 bytes of x is not accepted as an answer.
    const std::string chatty = script("chatty",
                                      "echo 'dera 1 takes over from handoff format 1'\n"
                                      "head -c 5000 /dev/zero | tr '\\0' x");
    // The refusal goes to standard error with "dera: " in front of it twice; the expected error
    // below shows it with both prefixes removed.
    const std::string refuses = script(
        "refuses", "echo 'dera: dera: dera 2 reads handoff formats up to 1, not 1' >&2; exit 1");
    const std::string silent = script("silent", "exit 4");
    const std::string killed = script("killed", "kill -9 $$");
    // exec keeps the same process running after the right line, so printing the answer isn't
    // enough: the process has to end within the time-out.
    const std::string lingers =
        script("lingers", "echo 'dera 1 takes over from handoff format 1'; exec sleep 30");
    // Here the shell waits on a background sleep that shares its output, so this check also runs
    // into the time-out.
    const std::string child_holds = script("holds", "sleep 30 & wait");
    const std::string plain = dir_ + "/plain";
    // std::ofstream creates the file without an execute bit, which leads to the permission error
    // below.
    std::ofstream(plain) << "not executable\n";
    const Case cases[] = {
        {missing, "can't run " + missing + ": No such file or directory (os error 2)"},
        {plain, "can't run " + plain + ": Permission denied (os error 13)"},
        {"good", "can't run good: not an absolute path"},
        {chatty, chatty + " doesn't answer as ruxd does"},
        {refuses, refuses + " can't take over: dera 2 reads handoff formats up to 1, not 1"},
        {silent, silent + " can't take over from this ruxd (exit status: 4)"},
        {killed, killed + " can't take over from this ruxd (signal: 9 (SIGKILL))"},
        {lingers, lingers + " didn't answer"},
        {child_holds, child_holds + " didn't answer"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // With a 400 ms time-out, each case must come back well under 5 s, even where a script
        // would sleep for 30 s.
        auto result = run_handoff_check(c.path, std::nullopt, milliseconds(400));
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().text(), c.error);
        // Killed and reaped at the time-out, never waited for beyond it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    }
}

TEST(HandoffCheckAnswer, LinesAreFoundAmongOthers) {
    using Kind = CheckAnswer::Kind;
    struct Case {
        std::string text;
        Kind kind;
        // Both counts default to 0, and every answer that isn't Read must leave them at 0.
        uint64_t sessions = 0;
        uint64_t bytes = 0;
    };
    // A matching line may sit among other lines and may have leading blanks and a trailing \r;
    // only format 1 is taken; counts may have a leading plus; a malformed Read line is skipped in
    // favour of a later good one; 18446744073709551615 fits in 64 bits but one more does not, so
    // that line gives None; the first word must be dera and a version word must follow it.
    const Case cases[] = {
        {"dera 0.1.0+x takes over from handoff format 1\n", Kind::TakesOver},
        {"noise\n  dera v takes over from handoff format 1\r\n", Kind::TakesOver},
        {"dera v takes over from handoff format 2\n", Kind::None},
        {"dera v read the handoff: 3 session(s), +4096 bytes", Kind::Read, 3, 4096},
        {"dera v read the handoff: x session(s), 1 bytes\ndera v read the handoff: 1 session(s), "
         "18446744073709551615 bytes",
         Kind::Read, 1, UINT64_MAX},
        {"dera v read the handoff: 1 session(s), 18446744073709551616 bytes", Kind::None},
        {"ruxd v takes over from handoff format 1", Kind::None},
        {"dera takes over from handoff format 1", Kind::None},
        {"", Kind::None},
    };
    for (const auto& c : cases) {
        const CheckAnswer answer = parse_handoff_check_answer(c.text);
        EXPECT_EQ(answer.kind, c.kind) << c.text;
        EXPECT_EQ(answer.sessions, c.sessions) << c.text;
        EXPECT_EQ(answer.bytes, c.bytes) << c.text;
    }
}

// Two sessions whose three-byte snapshots are not real snapshot data, with made-up descriptors and
// pids; only the counts matter to the rehearsal.
Handoff two_sessions_with_broken_snapshots() {
    Handoff h;
    h.version = "0.1.0+old";
    h.listener_fd = 3;
    h.lock_fd = 4;
    for (uint32_t id : {1u, 2u}) {
        HandoffSession s;
        s.state.id = id;
        s.state.pid = 100 + id;
        s.pty_fd = static_cast<int32_t>(4 + id);
        s.snapshot = {1, 2, 3};
        h.sessions.push_back(s);
    }
    return h;
}

// The real executable: the subcommand's answers and its refusals, pinned.
TEST(HandoffCheckCommand, TheExecutableAnswersBothQuestions) {
    const std::string version = version_string();
    // "+1" is read as format 1, and without a "read" word the command only answers whether it
    // takes over; the extra words don't change that answer.
    auto plain = run_dera({"handoff-check", "+1", "reading", "more"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "dera " + version + " takes over from handoff format 1\n");

    // No word at all, words that aren't numbers, a lone sign, a value past 32 bits and a negative
    // number all get the same refusal; the empty entry stands for leaving the argument out.
    for (const auto& word : {"", "x", "+", "-", "4294967296", "-1"}) {
        std::vector<std::string> args = {"handoff-check"};
        if (*word != '\0') args.emplace_back(word);
        auto refused = run_dera(args);
        EXPECT_EQ(refused.status, 1) << word;
        EXPECT_EQ(refused.err, "dera: which handoff format?\n") << word;
    }
    testing::RunOptions unread;
    unread.input = "never read";
    // A format beyond 1 is refused before standard input is read, so the input given is never
    // consumed.
    auto later = run_dera({"handoff-check", "2", "read"}, unread);
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(later.err, "dera: dera " + version + " reads handoff formats up to 1, not 2\n");

    testing::RunOptions from_null;
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    from_null.stdin_fd = null_fd;
    // An empty input from /dev/null is reported as not being a handoff.
    auto empty = run_dera({"handoff-check", "1", "read"}, from_null);
    ::close(null_fd);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "dera: the handoff can't be read: handoff: not a handoff\n");
    testing::RunOptions piped_input;
    piped_input.input = "dera-handoff";
    // A pipe as standard input fails with Illegal seek, so reading the handoff needs a seekable
    // input such as a file.
    auto piped = run_dera({"handoff-check", "1", "read"}, piped_input);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "dera: the handoff can't be read: Illegal seek (os error 29)\n");
}

TEST(HandoffCheckCommand, TheRehearsalCountsWhatWasWritten) {
    const Handoff h = two_sessions_with_broken_snapshots();
    auto bytes = write_handoff(h);
    ASSERT_TRUE(bytes);
    // The serialized handoff is written through the descriptor that make_handoff_file returns, and
    // that same descriptor is then given to the child.
    auto file = make_handoff_file("/tmp/dera.sock", 2);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->get(), *bytes));

    // Snapshots that cannot be decoded still give the right counts.
    EXPECT_TRUE(check_handoff_read(DERA_EXE, file->get(), 2, bytes->size(), milliseconds(10000)));
    // Wrong expectations give an error that puts what was read, 2 sessions in the written size,
    // beside what was expected, 3 in 10.
    auto wrong = check_handoff_read(DERA_EXE, file->get(), 3, 10, milliseconds(10000));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), std::string(DERA_EXE) +
                                        " read the handoff wrong: 2 session(s) in " +
                                        std::to_string(bytes->size()) + " bytes, of 3 in 10");
    // The daemon's own descriptor stays open and usable.
    EXPECT_GE(::fcntl(file->get(), F_GETFD), 0);
}

TEST_F(Scripts, TheRehearsalRefusesWrongAnswers) {
    auto file = make_handoff_file("/tmp/dera.sock", 3);
    ASSERT_TRUE(file);
    const std::string plain = script("plain", "echo 'dera x takes over from handoff format 1'");
    // A script that only says it takes over is accepted, although it reports no counts.
    EXPECT_TRUE(check_handoff_read(plain, file->get(), 1, 1, milliseconds(5000)));
    const std::string nothing = script("nothing", "echo hello");
    // Output with no line the parser recognises is refused with the doesn't-answer error.
    auto refused = check_handoff_read(nothing, file->get(), 1, 1, milliseconds(5000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), nothing + " doesn't answer as ruxd does");
    // The file reaches the child as its standard input.
    const std::string reads =
        script("reads", "cat >/dev/null; echo 'dera x read the handoff: 1 session(s), 0 bytes'");
    EXPECT_TRUE(check_handoff_read(reads, file->get(), 1, 0, milliseconds(5000)));
}

TEST_F(Scripts, TheRehearsalNeedsBothCountsRight) {
    auto file = make_handoff_file("/tmp/dera.sock", 4);
    ASSERT_TRUE(file);
    const std::string reads =
        script("reads", "echo 'dera x read the handoff: 2 session(s), 100 bytes'");
    struct Case {
        uint64_t sessions;
        uint64_t bytes;
        bool accepted;
    };
    // The script always reports 2 sessions in 100 bytes, so only the first case matches; each miss
    // names the pair that was read and the pair that was expected.
    const Case cases[] = {
        {2, 100, true},
        {2, 101, false},  // the right count in the wrong bytes
        {3, 100, false},  // the right bytes with the wrong count
        {1, 99, false},
    };
    for (const Case& c : cases) {
        auto result =
            check_handoff_read(reads, file->get(), c.sessions, c.bytes, milliseconds(5000));
        EXPECT_EQ(result.ok(), c.accepted) << c.sessions << " in " << c.bytes;
        if (!result) {
            EXPECT_EQ(result.error().text(),
                      reads + " read the handoff wrong: 2 session(s) in 100 bytes, of " +
                          std::to_string(c.sessions) + " in " + std::to_string(c.bytes));
        }
    }
}

}  // namespace
}  // namespace dera

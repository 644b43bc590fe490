/*
 * Checks the foreground reader against a fabricated /proc tree in a temporary folder, so the walk
 * from a terminal's process group through wrapper children and ancestors can be driven without
 * real processes. FakeProc writes each process's comm, stat, cwd link and children list. Each test
 * builds a fresh tree and hands its root to the function under test. The readers are also fed raw,
 * malformed files one by one. The last test reads the test process itself, with no pty.
 */
#include "session/foreground.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dera {
namespace {

namespace fs = std::filesystem;

// A fabricated /proc: each process has comm (with the kernel's trailing newline), stat,
// a cwd link and its children list.
class FakeProc {
  public:
    // mkdtemp fills in the XXXXXX in place, hence the mutable copy; every file the tree gets lives
    // under root_.
    FakeProc() {
        std::string tmpl = (fs::temp_directory_path() / "dera-proc-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    ~FakeProc() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    struct Process {
        // Defaults give a process with no parent (0) and no foreground group (-1). An empty cwd
        // writes no cwd link, and an empty children string writes an empty children file.
        Process(pid_t pid_, std::string comm_, pid_t ppid_ = 0, pid_t tpgid_ = -1,
                std::string cwd_ = "", std::string children_ = "")
            : pid(pid_),
              comm(std::move(comm_)),
              ppid(ppid_),
              tpgid(tpgid_),
              cwd(std::move(cwd_)),
              children(std::move(children_)) {}
        pid_t pid;
        std::string comm;
        pid_t ppid;
        pid_t tpgid;
        std::string cwd;
        std::string children;  // as the kernel writes it: "101 102 "
    };

    void add(const Process& p) {
        fs::path dir = root_ / std::to_string(p.pid);
        fs::create_directories(dir / "task" / std::to_string(p.pid));
        std::ofstream(dir / "comm") << p.comm << "\n";
        // After the closing parenthesis the fields run state, ppid, pgrp, session, tty, tpgid.
        // Pgrp and session are always the pid itself, so ppid is the 2nd field and tpgid the 6th,
        // as in the parsing cases below ("7 (bash) S 1 7 7 34816 42" gives ppid 1, tpgid 42).
        std::ofstream(dir / "stat")
            << p.pid << " (" << p.comm << ") S " << p.ppid << " " << p.pid << " " << p.pid
            << " 34816 " << p.tpgid << " 4194560 1 2 3 4 5 6 7 8 20 0 1 0 100\n";
        // With no link, proc_cwd yields "" for this process.
        if (!p.cwd.empty()) fs::create_directory_symlink(p.cwd, dir / "cwd");
        // The children file exists even when empty; a process made with write() alone has none at
        // all, which the sandboxed_child case for pid 50 relies on.
        std::ofstream(dir / "task" / std::to_string(p.pid) / "children") << p.children;
    }

    // Writes one raw file with nothing else around it, so the readers can be fed malformed
    // content.
    void write(pid_t pid, const std::string& file, const std::string& text) {
        fs::create_directories(root_ / std::to_string(pid));
        std::ofstream(root_ / std::to_string(pid) / file) << text;
    }

    std::string root() const { return root_.string(); }

  private:
    fs::path root_;
};

// The session leader's pid, passed as the first argument in every call below.
constexpr pid_t kSession = 100;

struct Scenario {
    const char* name;
    std::vector<FakeProc::Process> processes;
    pid_t pgrp;
    ForegroundInfo want;
};

// The title is fixed to the one passed at the call in the scenario loop.
ForegroundInfo info(std::string program, std::string cwd, bool busy, bool sandboxed) {
    return ForegroundInfo{"title", std::move(cwd), std::move(program), busy, sandboxed};
}

// In these cases the folder comes from the session's program, or from the wrapper's child, not
// from the job. In "shell runs a job", sleep's "/elsewhere" is ignored and "/home/u" reported.
// Busy follows whether the terminal (inner, under the wrapper) is held by a group other than the
// shell's.
TEST(ForegroundInfoForPgrp, Scenarios) {
    const FakeProc::Process shell{kSession, "bash", 1, kSession, "/home/u"};
    // Its only listed child, 101, is the process the wrapper runs.
    const FakeProc::Process wrapper_session{kSession, "quib", 1, kSession, "/w", "101 "};
    const Scenario scenarios[] = {
        {"shell at its prompt", {shell}, kSession, info("bash", "/home/u", false, false)},
        {"shell runs a job",
         {shell, {200, "sleep", kSession, 200, "/elsewhere"}},
         200,
         info("sleep", "/home/u", true, false)},
        {"no foreground group", {shell}, -1, info("bash", "/home/u", false, false)},
        {"init holds the terminal",
         {shell, {1, "init", 0, -1, "/"}},
         1,
         info("init", "/home/u", true, false)},
        {"the session's program is gone", {}, kSession, info("", "", false, false)},

        // The session's program is the wrapper.
        {"wrapped shell at its prompt",
         {wrapper_session, {101, "bash", kSession, 101, "/home/u/proj"}},
         kSession,
         info("bash", "/home/u/proj", false, true)},
        {"wrapped shell runs a job",
         {wrapper_session, {101, "bash", kSession, 300, "/home/u/proj"}, {300, "vim", 101, 300}},
         kSession,
         info("vim", "/home/u/proj", true, true)},
        {"wrapped child on the outer terminal",
         {wrapper_session, {101, "node", kSession, kSession, "/home/u/proj"}},
         kSession,
         info("node", "/home/u/proj", false, true)},
        {"wrapper's log helper is passed over",
         {{kSession, "quib", 1, kSession, "/w", "150 101 "},
          {150, "log", kSession, -1, "/w"},
          {101, "node", kSession, 101, "/home/u/proj"}},
         kSession,
         info("node", "/home/u/proj", false, true)},
        {"junk, vanished and nested wrappers among the children are skipped",
         {{kSession, "quib", 1, kSession, "/w", "x 999 151 101 "},
          {151, "quib", kSession, -1, "/w"},
          {101, "bash", kSession, 101, "/home/u/proj"}},
         kSession,
         info("bash", "/home/u/proj", false, true)},
        {"wrapper without a child yet",
         {{kSession, "quib", 1, kSession, "/w", ""}},
         kSession,
         info("quib", "/w", false, false)},

        // A job started through the wrapper from a shell.
        {"wrapped job",
         {shell, {200, "quib", kSession, -1, "/w", "201 "}, {201, "claude", 200, 201, "/p"}},
         200,
         info("claude", "/home/u", true, true)},
        {"wrapped job runs its own job",
         {shell,
          {200, "quib", kSession, -1, "/w", "201 "},
          {201, "bash", 200, 400, "/p"},
          {400, "make", 201, 400}},
         200,
         info("make", "/home/u", true, true)},
        {"wrapped job on the outer terminal",
         {shell, {200, "quib", kSession, -1, "/w", "201 "}, {201, "claude", 200, 200, "/p"}},
         200,
         info("claude", "/home/u", true, true)},
        {"wrapper job that has not started its child",
         {shell, {200, "quib", kSession, -1, "/w", ""}},
         200,
         info("quib", "/home/u", true, true)},
    };
    // A fresh tree per scenario, so no process from one case is seen by the next.
    for (const auto& s : scenarios) {
        FakeProc proc;
        for (const auto& p : s.processes) proc.add(p);
        EXPECT_EQ(foreground_info_for_pgrp(kSession, s.pgrp, "title", proc.root()), s.want)
            << s.name;
    }
}

// The job is `generations` below the wrapper: only the nearest four ancestors count.
TEST(ForegroundInfoForPgrp, WrapperIsLookedForUpToFourAncestorsUp) {
    // The wrapper's only child entry is junk, so it can be found only by walking up from the job.
    // With 5 generations, cargo is 505, its parents 504 to 501 are the four counted ancestors, and
    // the wrapper at 500 is a fifth step away, so sandboxed is false.
    for (int generations = 1; generations <= 6; ++generations) {
        FakeProc proc;
        proc.add({kSession, "bash", 1, kSession, "/home/u"});
        pid_t wrapper = 500;
        proc.add({wrapper, "quib", kSession, -1, "/w", "x "});  // no usable child
        pid_t parent = wrapper;
        for (int g = 1; g <= generations; ++g) {
            pid_t p = wrapper + g;
            proc.add({p, g == generations ? "cargo" : "sh", parent, p, "/p"});
            parent = p;
        }
        ForegroundInfo got = foreground_info_for_pgrp(kSession, parent, "", proc.root());
        EXPECT_EQ(got.program, "cargo") << generations;
        EXPECT_TRUE(got.busy) << generations;
        EXPECT_EQ(got.sandboxed, generations <= 4) << generations;
    }
}

TEST(ForegroundInfoForPgrp, AncestorWalkStopsAtTheSessionAndAtInit) {
    struct Case {
        const char* name;
        FakeProc::Process session, job;
        std::vector<FakeProc::Process> others;
    };
    // In both cases the job's parent is named like the wrapper: once the session's own program,
    // once pid 1. The walk must end there rather than report sandboxed.
    const Case cases[] = {
        // The session's own program is never taken for a wrapper around its job.
        {"session program", {kSession, "quib", 1, 300, "/w", ""}, {300, "vim", kSession, 300}, {}},
        {"init", {kSession, "bash", 1, 300, "/w"}, {300, "vim", 1, 300}, {{1, "quib", 0, -1}}},
    };
    for (const auto& c : cases) {
        FakeProc proc;
        proc.add(c.session);
        proc.add(c.job);
        for (const auto& p : c.others) proc.add(p);
        ForegroundInfo got = foreground_info_for_pgrp(kSession, 300, "", proc.root());
        EXPECT_EQ(got.program, "vim") << c.name;
        EXPECT_FALSE(got.sandboxed) << c.name;
    }
}

TEST(ProcReaders, CommandNamesLoseTrailingWhiteSpace) {
    FakeProc proc;
    struct Case {
        std::string file, want;
    };
    // Trailing blanks and the newline go, leading ones stay. A lone 0xC3 byte is not valid UTF-8
    // and comes back as the replacement character U+FFFD. A missing file reads as "".
    const Case cases[] = {
        {"sleep\n", "sleep"},
        {"my prog \t\n", "my prog"},
        {" lead\n", " lead"},
        {"\n", ""},
        {"", ""},
        {"caf\xc3\n", "caf\xef\xbf\xbd"},
    };
    pid_t pid = 10;
    for (const auto& c : cases) {
        proc.write(pid, "comm", c.file);
        EXPECT_EQ(proc_comm(pid, proc.root()), c.want) << c.file;
        ++pid;
    }
    EXPECT_EQ(proc_comm(99999, proc.root()), "");
}

TEST(ProcReaders, StatFieldsAfterTheLastParenthesis) {
    FakeProc proc;
    struct Case {
        std::string stat;
        int32_t ppid, tpgid;
    };
    // Parsing starts after the last ')', so a comm holding spaces or parentheses cannot shift the
    // fields. A missing or non-numeric field reads as 0, and so does a line with no parenthesis.
    const Case cases[] = {
        {"7 (bash) S 1 7 7 34816 42 4194560 1 2\n", 1, 42},
        {"7 (a) b (c) S 55 7 7 34816 -1 0\n", 55, -1},
        {"7 (x (y)) ) R 66 7 7 0 77 0\n", 66, 77},
        {"7 (short) S 9 7\n", 9, 0},
        {"7 (bad) S nine 7 7 0 5x 0\n", 0, 0},
        {"7 no parenthesis S 9 7 7 0 8\n", 0, 0},
        {"", 0, 0},
    };
    pid_t pid = 10;
    for (const auto& c : cases) {
        proc.write(pid, "stat", c.stat);
        EXPECT_EQ(proc_stat_ppid(pid, proc.root()), c.ppid) << c.stat;
        EXPECT_EQ(proc_stat_tpgid(pid, proc.root()), c.tpgid) << c.stat;
        ++pid;
    }
    EXPECT_EQ(proc_stat_ppid(99999, proc.root()), 0);
}

TEST(ProcReaders, SandboxedChildNeedsTheWrapperAndAReadableList) {
    FakeProc proc;
    // 20 has one real child and gives 21. 30's name only starts like the wrapper's and gives none.
    // 40's children are a log helper and a nested wrapper, neither usable, so it gives none too.
    proc.add({20, "quib", 1, -1, "/", "21 "});
    proc.add({21, "bash", 20, -1, "/"});
    proc.add({30, "quibble", 1, -1, "/", "21 "});
    proc.add({40, "quib", 1, -1, "/", "41 42 "});
    proc.add({41, "log", 40, -1, "/"});
    proc.add({42, "quib", 40, -1, "/"});
    proc.write(50, "comm", "quib\n");  // no children list at all
    EXPECT_EQ(sandboxed_child(20, proc.root()), 21);
    EXPECT_EQ(sandboxed_child(21, proc.root()), std::nullopt);
    EXPECT_EQ(sandboxed_child(30, proc.root()), std::nullopt);
    EXPECT_EQ(sandboxed_child(40, proc.root()), std::nullopt);
    EXPECT_EQ(sandboxed_child(50, proc.root()), std::nullopt);
    EXPECT_EQ(sandboxed_child(99999, proc.root()), std::nullopt);
}

TEST(ProcReaders, CwdIsTheLinkTargetAsUtf8) {
    FakeProc proc;
    // 4095 characters in all; the reader must give the target back whole, not cut at a buffer's
    // end.
    std::string long_path = "/" + std::string(4094, 'd');  // as long as a link can be
    proc.add({10, "a", 1, -1, "/home/u/caf\xc3"});
    proc.add({11, "b", 1, -1, long_path});
    proc.add({12, "c", 1, -1, ""});
    EXPECT_EQ(proc_cwd(10, proc.root()), "/home/u/caf\xef\xbf\xbd");
    EXPECT_EQ(proc_cwd(11, proc.root()), long_path);
    EXPECT_EQ(proc_cwd(12, proc.root()), "");
}

// With no pty (fd -1) there is no foreground group to look up, so the program itself is reported,
// idle and unwrapped, in the folder getcwd gives.
TEST(ReadForegroundInfo, ClosedPtyReportsTheProgramItself) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ForegroundInfo got = read_foreground_info(::getpid(), -1, "a title");
    EXPECT_EQ(got, (ForegroundInfo{"a title", cwd, proc_comm(::getpid()), false, false}));
    EXPECT_FALSE(got.program.empty());
}

}  // namespace
}  // namespace dera

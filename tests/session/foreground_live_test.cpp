// Foreground information of real programs in real ptys.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pty/pty_child.h"
#include "pty/spawn.h"
#include "session/foreground.h"

namespace dera {
namespace {

using namespace dera::test_support;
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "dera-fg-XXXXXX").string();
        path = fs::canonical(::mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Makes the process with comm "quib": a shell that renames itself names the wrapper.
constexpr const char* kBecomeWrapper = "printf quib > /proc/$$/comm";

// A program running in its own pty; killed with its whole session at the end.
class LiveSession {
  public:
    LiveSession(const std::vector<std::string>& argv, const std::string& cwd) {
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + cwd, "PS1=$ ",
                                              "TERM=dumb"};
        auto child = spawn_in_pty(argv[0], argv, env, cwd, {80, 24, 0, 0});
        if (!child) {
            ADD_FAILURE() << child.error().text();
            return;
        }
        child_ = std::move(*child);
    }
    ~LiveSession() {
        if (child_.pid <= 0) return;
        ::kill(-child_.pid, SIGKILL);
        ::kill(child_.pid, SIGKILL);
        reap(child_.pid);
    }

    bool started() const { return child_.pid > 0; }
    pid_t pid() const { return child_.pid; }

    void type(const std::string& text) {
        ASSERT_EQ(::write(child_.master.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }

    ForegroundInfo read() { return read_foreground_info(child_.pid, child_.master.get(), "t"); }

    // Reads foreground information (draining the program's output meanwhile) until
    // `done` accepts it; gives the last reading either way.
    ForegroundInfo wait_for(const std::function<bool(const ForegroundInfo&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + kGenerousTimeout;
        ForegroundInfo last = read();
        while (!done(last) && std::chrono::steady_clock::now() < deadline) {
            output_ += read_until_hangup(child_.master.get(), std::chrono::milliseconds(20));
            last = read();
        }
        return last;
    }

    const std::string& output() const { return output_; }

  private:
    PtyChild child_;
    std::string output_;
};

std::string describe(const ForegroundInfo& info) {
    return "program '" + info.program + "', cwd '" + info.cwd + "', busy " +
           std::to_string(info.busy) + ", sandboxed " + std::to_string(info.sandboxed);
}

TEST(ReadForegroundInfoLive, InteractiveShellAtItsPromptAndRunningJobs) {
    TempDir home;
    fs::create_directory(home.path / "sub");
    LiveSession s({"/bin/sh", "-i"}, home.path.string());
    ASSERT_TRUE(s.started());

    auto at_prompt = [&](const fs::path& dir) {
        return [dir](const ForegroundInfo& i) {
            return i.program == "sh" && !i.busy && !i.sandboxed && i.cwd == dir.string();
        };
    };
    auto got = s.wait_for(at_prompt(home.path));
    EXPECT_TRUE(at_prompt(home.path)(got)) << describe(got);
    EXPECT_EQ(got.title, "t");

    // A foreground job holds the terminal; the folder stays the shell's.
    s.type("cd sub && sleep 1000\n");
    got = s.wait_for([](const ForegroundInfo& i) { return i.busy && i.program == "sleep"; });
    EXPECT_EQ(got.program, "sleep") << describe(got) << "\n" << s.output();
    EXPECT_TRUE(got.busy);
    EXPECT_FALSE(got.sandboxed);
    EXPECT_EQ(got.cwd, (home.path / "sub").string());

    s.type("\x03");  // interrupt the job
    got = s.wait_for(at_prompt(home.path / "sub"));
    EXPECT_TRUE(at_prompt(home.path / "sub")(got)) << describe(got) << "\n" << s.output();

    // A job started through the wrapper shows the program the wrapper runs.
    s.type(std::string("sh -c '") + kBecomeWrapper + "; sleep 1000; :'\n");
    got = s.wait_for([](const ForegroundInfo& i) { return i.program == "sleep"; });
    EXPECT_EQ(got.program, "sleep") << describe(got) << "\n" << s.output();
    EXPECT_TRUE(got.busy);
    EXPECT_TRUE(got.sandboxed);
    EXPECT_EQ(got.cwd, (home.path / "sub").string());
}

TEST(ReadForegroundInfoLive, SessionProgramIsTheWrapper) {
    TempDir dir;
    fs::create_directory(dir.path / "inner");
    // The wrapper's child is `sleep`, started in a folder of its own.
    std::string script = std::string(kBecomeWrapper) + "; (cd inner && exec sleep 1000); :";
    LiveSession s({"/bin/sh", "-c", script}, dir.path.string());
    ASSERT_TRUE(s.started());
    auto got = s.wait_for([](const ForegroundInfo& i) { return i.program == "sleep"; });
    EXPECT_EQ(got, (ForegroundInfo{"t", (dir.path / "inner").string(), "sleep", false, true}))
        << describe(got) << "\n"
        << s.output();
}

TEST(ReadForegroundInfoLive, ProgramNameIsTheCommandName) {
    TempDir dir;
    LiveSession s({"/usr/bin/sleep", "1000"}, dir.path.string());
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.read(), (ForegroundInfo{"t", dir.path.string(), "sleep", false, false}));
    // The fields the walk relies on, read from the kernel's own stat lines.
    EXPECT_EQ(proc_stat_ppid(s.pid()), ::getpid());
    EXPECT_EQ(proc_stat_tpgid(s.pid()), s.pid());
    EXPECT_EQ(proc_stat_ppid(::getpid()), ::getppid());
}

}  // namespace
}  // namespace dera

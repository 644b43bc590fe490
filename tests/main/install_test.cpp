// `cmake --install` of this build into a temporary prefix: PREFIX/bin holds dera and a
// relative link ruxd to it, and nothing else; both names answer as the build's dera does;
// and found by bare name on a PATH of PREFIX/bin alone, as ssh's remote commands find
// them through the user's shell, the bridge starts a daemon and relays the handshake.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/run_dera.h"
#include "proto/frame.h"
#include "proto/message.h"
#include "proto/message_render.h"
#include "proto/protocol_version.h"
#include "support/serving_process.h"
#include "util/fd.h"
#include "util/helpers.h"
#include "util/version.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::is_running;
using test_support::server_pid;
using testing::run_program;
using testing::RunOptions;
using testing::RunResult;
using testing::spawn_program;

// Long enough for a loaded machine; a test that passes never waits this long.
constexpr auto kPatience = 20s;
const std::string kMarker("\0dera-bridge\0", 13);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
  public:
    TempFolder() {
        char tmpl[] = "/tmp/dera-install-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// `cmake --install` of this build with `--prefix prefix` (and DESTDIR when given).
RunResult install(const std::string& prefix, const std::string& destdir = "") {
    RunOptions options;
    if (destdir.empty()) {
        options.env["DESTDIR"] = std::nullopt;
    } else {
        options.env["DESTDIR"] = destdir;
    }
    return run_program({DERA_CMAKE, "--install", DERA_BUILD_DIR, "--prefix", prefix}, options);
}

// Every entry under `root` that is not a folder, relative to it, sorted.
std::vector<std::string> files_under(const std::string& root) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) {
            files.push_back(it->path().lexically_relative(root).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Install, PutsDeraAndARelativeRuxdLinkInBinAndNothingElse) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // A prefix that exists nowhere: with DESTDIR, nothing may be written there.
    const std::string absent = "/opt/" + std::filesystem::path(folder.path()).filename().string();
    const struct {
        std::string prefix;
        std::string destdir;
    } cases[] = {
        {folder.path() + "/prefix", ""},
        {absent, folder.path() + "/stage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix " + c.prefix + ", DESTDIR " + c.destdir);
        const auto installed = install(c.prefix, c.destdir);
        ASSERT_EQ(installed.status, 0) << installed.out + installed.err;
        const std::string root = c.destdir + c.prefix;
        EXPECT_EQ(files_under(root), (std::vector<std::string>{"bin/dera", "bin/ruxd"}))
            << installed.out + installed.err;

        struct stat st {};
        ASSERT_EQ(::lstat((root + "/bin/dera").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0111, 0111u);
        EXPECT_EQ(static_cast<uintmax_t>(st.st_size), std::filesystem::file_size(DERA_EXE));
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(root + "/bin/ruxd", ec), "dera") << ec.message();
    }
    EXPECT_FALSE(std::filesystem::exists(absent));
}

class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        bin_ = folder_.path() + "/prefix/bin";
        const auto installed = install(folder_.path() + "/prefix");
        ASSERT_EQ(installed.status, 0) << installed.out + installed.err;
    }
    TempFolder folder_;
    std::string bin_;
};

TEST_F(Installed, BothNamesAnswerAsTheBuildsDera) {
    const std::vector<std::string> commands[] = {{"version"}, {"--help"}, {}};
    for (const auto& args : commands) {
        std::vector<std::string> argv = {DERA_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto want = run_program(argv);
        ASSERT_FALSE(want.out.empty() && want.err.empty());
        for (const std::string name : {"dera", "ruxd"}) {
            argv[0] = bin_ + "/" + name;
            SCOPED_TRACE(argv[0] + " " + ::testing::PrintToString(args));
            const auto got = run_program(argv);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err);
        }
    }
}

// Fills `buf` from `fd`, at most `len` bytes; 0 at the end, an error once `deadline` has
// passed.
Result<size_t> read_before(int fd, uint8_t* buf, size_t len, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return Error::other("nothing more in time");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return Error::last_os();
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::last_os();
        return static_cast<size_t>(n);
    }
}

// Kills the daemon serving `socket_path`, if any, when it goes: the bridge started it
// detached, and it would otherwise stay until idle.
class DaemonReaper {
  public:
    explicit DaemonReaper(std::string socket_path) : socket_path_(std::move(socket_path)) {}
    ~DaemonReaper() {
        const pid_t pid = server_pid(socket_path_);
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        const auto deadline = Clock::now() + kPatience;
        while (is_running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    DaemonReaper(const DaemonReaper&) = delete;
    DaemonReaper& operator=(const DaemonReaper&) = delete;

  private:
    std::string socket_path_;
};

// What ssh does with `ssh host NAME bridge --socket S`: the user's shell runs the command
// line, finding NAME on its PATH; here a PATH of the prefix's bin alone.
TEST_F(Installed, TheBridgeFoundOnPathStartsADaemonAndAnswersAHello) {
    ::signal(SIGPIPE, SIG_IGN);
    for (const std::string name : {"dera", "ruxd"}) {
        SCOPED_TRACE(name);
        const std::string socket = folder_.path() + "/" + name + "/d.sock";
        DaemonReaper reaper(socket);

        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
        const std::string err_path = folder_.path() + "/" + name + ".err";
        UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(err);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
        RunOptions options;
        options.env["PATH"] = bin_;
        pid_t bridge = -1;
        const int rc =
            spawn_program({"/bin/sh", "-c", "exec \"$0\" bridge --socket \"$1\"", name, socket},
                          actions, options, bridge);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0);
        in_read.reset();
        out_write.reset();
        err.reset();

        const auto hello = proto::encode_message(proto::Hello{kProtocolVersion, "install-test"});
        EXPECT_TRUE(write_all(in_write.get(), std::span<const uint8_t>(hello)).ok());

        const auto deadline = Clock::now() + kPatience;
        const proto::ByteSource source = [&](uint8_t* buf, size_t len) {
            return read_before(out_read.get(), buf, len, deadline);
        };
        std::string marker(kMarker.size(), '\0');
        size_t got = 0;
        while (got < marker.size()) {
            auto n = source(reinterpret_cast<uint8_t*>(marker.data()) + got, marker.size() - got);
            if (!n || *n == 0) break;
            got += *n;
        }
        EXPECT_EQ(marker.substr(0, got), kMarker) << read_small_file(err_path).value_or("");

        std::optional<proto::Welcome> welcome;
        if (got == kMarker.size()) {
            auto frame = proto::read_frame_from(source);
            ASSERT_TRUE(frame && frame->has_value())
                << (frame ? "the end" : frame.error().text()) << "; "
                << read_small_file(err_path).value_or("");
            auto message = proto::decode_message((*frame)->wire_type, (*frame)->payload);
            ASSERT_TRUE(message) << message.error().text();
            if (auto* w = std::get_if<proto::Welcome>(&*message)) {
                welcome = *w;
            } else {
                ADD_FAILURE() << "Hello answered with " << proto::render_message(*message);
            }
        }
        if (welcome) {
            EXPECT_EQ(welcome->proto, kProtocolVersion);
            EXPECT_EQ(welcome->version, version_string());
            // The daemon is the installed executable, started by the bridge.
            const pid_t daemon = server_pid(socket);
            EXPECT_EQ(static_cast<pid_t>(welcome->pid), daemon);
            std::error_code ec;
            EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/exe", ec),
                      std::filesystem::canonical(bin_ + "/dera", ec));
        }

        // The end of the client's input ends the bridge.
        in_write.reset();
        int status = -1;
        bool ended = false;
        const auto end_deadline = Clock::now() + kPatience;
        while (!ended && Clock::now() < end_deadline) {
            const pid_t waited = ::waitpid(bridge, &status, WNOHANG);
            if (waited == bridge) {
                ended = true;
            } else if (waited < 0 && errno != EINTR) {
                break;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        if (!ended) {
            ADD_FAILURE() << "the bridge did not end with its input";
            ::kill(bridge, SIGKILL);
            while (::waitpid(bridge, &status, 0) < 0 && errno == EINTR) {
            }
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << "; " << read_small_file(err_path).value_or("");
    }
}

}  // namespace
}  // namespace dera

// The process-wide descriptor helpers, and argument lists as exec takes them.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/descriptors.h"
#include "util/exec_args.h"

namespace dera {
namespace {

using namespace std::string_literals;

// pipe_cloexec returns both ends as owning handles, and both must carry FD_CLOEXEC so neither end
// leaks into an exec'd child; a byte written to one end and read from the other shows they are the
// same pipe.
TEST(PipeCloexec, BothEndsAreCloseOnExecAndConnected) {
    auto pipe = pipe_cloexec();
    ASSERT_TRUE(pipe) << pipe.error().text();
    EXPECT_TRUE(::fcntl(pipe->read_end.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pipe->write_end.get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(pipe->write_end.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(pipe->read_end.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST(SetFlags, AddToWhatIsThereAndIgnoreBadDescriptors) {
    auto pipe = pipe_cloexec();
    ASSERT_TRUE(pipe);
    int fd = pipe->read_end.get();
    int before = ::fcntl(fd, F_GETFL);
    set_nonblock(fd);
    // set_nonblock adds O_NONBLOCK to the flags already set, so the other flags survive, and a
    // second call leaves them as they are.
    EXPECT_EQ(::fcntl(fd, F_GETFL), before | O_NONBLOCK);
    set_nonblock(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL), before | O_NONBLOCK);
    // A bad descriptor must be passed over quietly: these calls give nothing back to check, so the
    // test passes as long as they neither crash nor throw.
    set_cloexec(-1);
    set_nonblock(-1);
}

TEST(ExecArgs, NullTerminatedCopiesThatSurviveAMove) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"none", {}},
        {"short texts", {"sh", "-c", ""}},
        {"long texts", {std::string(300, 'a'), "b", std::string(70, 'c')}},
    };
    for (const auto& c : cases) {
        auto made = ExecArgs::from(c.texts);
        ASSERT_TRUE(made) << c.what;
        // Each case is read only after a move, so the pointers from data() must stay valid across
        // it, for short and long texts alike.
        const ExecArgs args = std::move(*made);
        ASSERT_EQ(args.size(), c.texts.size()) << c.what;
        for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(args.data()[i], c.texts[i]) << c.what;
        // data() holds one more entry than size(), a null pointer, as exec wants; with no texts it
        // is that null alone.
        EXPECT_EQ(args.data()[c.texts.size()], nullptr) << c.what;
    }
    // The s literal keeps the embedded NUL, giving 10 bytes (4 + 1 + 5); a C string would stop at
    // that NUL, so from refuses it.
    const std::vector<std::string> with_nul = {"sh", "-c", "true\0false"s};
    EXPECT_FALSE(ExecArgs::from(with_nul));
}

}  // namespace
}  // namespace dera

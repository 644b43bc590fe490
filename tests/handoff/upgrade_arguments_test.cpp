// What the upgrade gives the new executable on its command line, and exec's own refusals.
#include <cerrno>

#include <gtest/gtest.h>

#include "handoff/upgrade.h"
#include "server/server.h"

namespace dera {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// idle_exit_argument writes the idle time as seconds in the form serve reads back: no idle time
// gives "never", whole seconds carry no decimal point, and a fraction keeps only the digits it
// needs, so 2500ms gives "2.5", 250ms gives "0.25" and 1ns needs all nine places, "0.000000001".
TEST(UpgradeArguments, IdleTimeAndCompressionAsServeReadsThem) {
    struct Case {
        std::optional<nanoseconds> idle;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, "never"},         {seconds(5), "5"},     {milliseconds(2500), "2.5"},
        {milliseconds(250), "0.25"},     {nanoseconds(0), "0"}, {seconds(1000), "1000"},
        {nanoseconds(1), "0.000000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(idle_exit_argument(c.idle), c.text);

    // upgrade_arguments rebuilds the serve command line from the config: "--no-compress" is added
    // only when compress is false, and "--idle-exit" always comes with a value, "never" when
    // idle_exit is empty.
    ServeConfig config;
    config.socket_path = "/tmp/rux-1/dera.sock";
    config.idle_exit.reset();
    config.compress = false;
    EXPECT_EQ(upgrade_arguments(config),
              (std::vector<std::string>{"serve", "--socket", "/tmp/rux-1/dera.sock", "--idle-exit",
                                        "never", "--no-compress"}));
    config.idle_exit = seconds(5);
    config.compress = true;
    EXPECT_EQ(upgrade_arguments(config),
              (std::vector<std::string>{"serve", "--socket", "/tmp/rux-1/dera.sock", "--idle-exit",
                                        "5"}));
}

// The length-taking string constructor keeps the NUL in the path and in the argument. Exec refuses
// each with its own text, while a path that can't be run reports its OS code, ENOENT here.
TEST(UpgradeArguments, ExecRefusesNulBytesAndReportsItsError) {
    EXPECT_EQ(exec_new_daemon(std::string("/bin/x\0y", 8), {}).text(), "a NUL in the path");
    EXPECT_EQ(exec_new_daemon("/bin/true", {std::string("a\0b", 3)}).text(),
              "a NUL in an argument");
    EXPECT_EQ(exec_new_daemon("/nonexistent/dera", {"serve"}).os_code(), ENOENT);
}

}  // namespace
}  // namespace dera

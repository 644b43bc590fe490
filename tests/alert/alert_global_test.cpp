// The process-wide queue and settings cache, with the settings file in a private
// configuration folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "alert/alert_queue.h"
#include "alert/alerts_config.h"
#include "test_support.h"

namespace dera {
namespace {

using std::chrono::steady_clock;

TEST(GlobalAlertQueue, QueuesOnlyWhileAlertsAreOn) {
    TempDir dir;
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1), 0);
    AlertState& state = alert_state();

    // No settings file: alerts are off and nothing is queued.
    queue_alert(1, AlertKind::Asks, "Question", "Proceed?");
    queue_alert(1, AlertKind::Done, "", "");
    {
        std::lock_guard lock(state.mutex);
        EXPECT_TRUE(state.pending.empty());
    }

    AlertsConfig config;
    config.server = "https://ntfy.sh";
    config.topic = "t";
    config.delay_secs = 0;
    ASSERT_TRUE(save_alerts_config(config).ok());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "rux" / "alerts"));

    // The cached "off" gives way to the file within 3 s of the first read.
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (!cached_alerts_config() && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(cached_alerts_config(), config);

    // The events of the time alerts were off do not come back.
    const MonoTime before = steady_clock::now();
    queue_alert(2, AlertKind::Finished, "make", "After 2m 0s");
    {
        std::lock_guard lock(state.mutex);
        ASSERT_EQ(state.pending.size(), 1u);
        EXPECT_EQ(state.pending[0].session_id, 2u);
        EXPECT_EQ(state.pending[0].text_a, "make");
        EXPECT_GE(state.pending[0].deadline, before);
        EXPECT_LE(state.pending[0].deadline, steady_clock::now());
    }

    cancel_pending_alerts(2);
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.pending.empty());
}

}  // namespace
}  // namespace dera

// Switches alerts on for the whole test binary: a private configuration folder with a
// settings file of no delay, in place before anything reads the settings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "alert/alerts_config.h"

namespace dera::test_support {

class AlertsOn : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dera-alerts-on-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1), 0);
        AlertsConfig config;
        config.server = "https://ntfy.sh";
        config.topic = "session-tests";
        config.delay_secs = 0;
        ASSERT_TRUE(save_alerts_config(config).ok());
        ASSERT_TRUE(cached_alerts_config().has_value());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::filesystem::path dir_;
};

inline const auto* const kAlertsOn = ::testing::AddGlobalTestEnvironment(new AlertsOn);

}  // namespace dera::test_support

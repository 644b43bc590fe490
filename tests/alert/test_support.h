// Shared bits of the alert tests: a printer that keeps tokens out of failure output,
// and a private temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "alert/alerts_config.h"

namespace dera {

// gtest prints values of failed comparisons; a token is shown only as set or not.
inline void PrintTo(const AlertsConfig& c, std::ostream* os) {
    *os << "{server " << c.server << ", topic " << c.topic << ", token "
        << (c.token.empty() ? "none" : "(set)") << ", delay " << c.delay_secs << ", long "
        << c.long_secs << ", screen " << (c.screen ? "yes" : "no") << "}";
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dera-alert-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace dera

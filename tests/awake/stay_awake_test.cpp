/*
 * Tests how the stay-awake setting is obtained: parsing its text, locating its file from
 * XDG_CONFIG_HOME and HOME, and reading that file. In the cases shown, anything other than
 * "always" or "off" after trimming white space gives Auto. That includes a missing, oversized or
 * non-UTF-8 file, a FIFO and a directory. A fixture gives each file test its own temporary folder
 * and removes it afterwards.
 */
#include "awake/stay_awake.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "util/settings_file.h"

namespace dera {
namespace {

// Settings files past this size are not read.
constexpr size_t kSettingsLimit = 64 * 1024;

// Matching is case-sensitive and only surrounding spaces, tabs and line ends are trimmed, so
// "Always" and "always off" fall to Auto.
TEST(StayAwake, Texts) {
    const std::pair<std::string, StayAwake> cases[] = {
        {"always\n", StayAwake::Always}, {" \talways \r\n", StayAwake::Always},
        {"off", StayAwake::Off},         {"off\n\n", StayAwake::Off},
        {"Always", StayAwake::Auto},     {"on", StayAwake::Auto},
        {"", StayAwake::Auto},           {"auto", StayAwake::Auto},
        {"always off", StayAwake::Auto},
    };
    for (const auto& [text, setting] : cases) EXPECT_EQ(parse_stay_awake(text), setting) << text;
}

// The stay-awake file's place, from the environment.
TEST(StayAwake, FileInTheSettingsFolder) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* want;
    };
    // A non-empty XDG_CONFIG_HOME is used as given, relative or not, with a trailing slash
    // dropped. Otherwise the file goes under HOME/.config, and an empty or unset HOME leaves a
    // relative path.
    const Case cases[] = {
        {"/x/conf", "/home/u", "/x/conf/rux/stay-awake"},
        {"/x/conf/", "/home/u", "/x/conf/rux/stay-awake"},
        {"relative", "/home/u", "relative/rux/stay-awake"},
        {"", "/home/u", "/home/u/.config/rux/stay-awake"},
        {nullptr, "/home/u", "/home/u/.config/rux/stay-awake"},
        {nullptr, "/", "/.config/rux/stay-awake"},
        {nullptr, "", ".config/rux/stay-awake"},
        {nullptr, nullptr, ".config/rux/stay-awake"},
        {"", nullptr, ".config/rux/stay-awake"},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(config_file_path(), std::filesystem::path(c.want))
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

class StayAwakeFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dera-awake-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = dir_ / "stay-awake";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Binary mode writes the bytes unchanged, and each call replaces what the file held.
    void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

TEST_F(StayAwakeFile, ReadsARegularFile) {
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Auto);  // missing
    write("always\n");
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Always);
    write("off");
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Off);
    write("off\xff");
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Auto);  // not UTF-8
}

TEST_F(StayAwakeFile, AnythingButASmallRegularFileIsAuto) {
    // A file past 64 KiB, even one that says "off" after white space.
    write(std::string(kSettingsLimit, ' ') + "off");
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Auto);
    // kSettingsLimit - 3 spaces plus "off" is exactly the limit and is read. The file before it
    // was three bytes over and gave Auto.
    write(std::string(kSettingsLimit - 3, ' ') + "off");
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Off);

    // A FIFO with no writer would block a plain open for reading.
    std::filesystem::remove(file_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    // Returning at all shows the read does not wait for a writer.
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Auto);

    std::filesystem::remove(file_);
    std::filesystem::create_directory(file_);
    EXPECT_EQ(read_stay_awake(file_), StayAwake::Auto);
}

}  // namespace
}  // namespace dera

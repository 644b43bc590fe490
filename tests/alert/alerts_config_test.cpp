/*
 * Tests the alerts settings end to end: splitting an ntfy topic URL into server and topic, reading
 * the line-based settings text and writing it back, placing the alerts file beside the stay-awake
 * file, saving and loading that file on disk, and re-reading it through a cache driven by a
 * monotonic clock. Most cases build their expected config with `on`, which leaves every other
 * field at its default. The disk tests check the same things after each save: mode exactly 0600,
 * no temporary file left behind, and contents equal to format_alerts_config. The cache tests move
 * a fake clock by hand and count loads, so each one shows exactly when a cached value expires.
 */
#include "alert/alerts_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/scoped_env.h"
#include "test_support.h"
#include "util/settings_file.h"

namespace dera {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::ScopedEnv;

// Sets only server and topic, so delay, long, token and screen keep their defaults (60, 120, none,
// on, as the first format check shows).
AlertsConfig on(std::string server, std::string topic) {
    AlertsConfig c;
    c.server = std::move(server);
    c.topic = std::move(topic);
    return c;
}

// Reads in binary mode so that CRLF and non-UTF-8 bytes come back unchanged for exact comparison
// with format_alerts_config.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates so that a shorter second write fully replaces the first one, which the size-limit test
// relies on.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Uses lstat, so for a symlink the link's own mode is reported, not its target's. Masking with
// 07777 drops the file-type bits, so a regular file saved 0600 compares equal to 0600u. A path
// that cannot be stat'ed gives 0.
mode_t file_mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(ParseNtfyUrl, Cases) {
    struct Case {
        std::string text;
        std::optional<NtfyTopic> want;
    };
    // 64 and 65 characters sit on either side of the topic-length limit: the first URL is accepted
    // and the second refused.
    const std::string topic64(64, 'a');
    const std::string topic65(65, 'a');
    const Case cases[] = {
        {"https://ntfy.sh/topic_1", NtfyTopic{"https://ntfy.sh", "topic_1"}},
        {"http://ntfy.sh/A-z_09", NtfyTopic{"http://ntfy.sh", "A-z_09"}},
        // White space around it and closing slashes are ignored.
        {"  https://ntfy.sh/alerts///\t\n", NtfyTopic{"https://ntfy.sh", "alerts"}},
        // A path before the topic belongs to the server.
        {"https://host:8080/ntfy/v1/mine", NtfyTopic{"https://host:8080/ntfy/v1", "mine"}},
        {"https://ntfy.sh//t", NtfyTopic{"https://ntfy.sh/", "t"}},
        {"https:///t", NtfyTopic{"https://", "t"}},
        {"https://ntfy.sh/" + topic64, NtfyTopic{"https://ntfy.sh", topic64}},
        {"https://ntfy.sh/" + topic65, std::nullopt},
        {"https://ntfy.sh/my.topic", std::nullopt},
        {"https://ntfy.sh/my topic", std::nullopt},
        {"https://ntfy sh/t", std::nullopt},
        {"https://ntfy.sh\r\nX-Evil: 1/t", std::nullopt},
        {"https://ntfy.sh\x01/t", std::nullopt},
        {"https://ntfy.sh\xe2\x80\xa8/t", std::nullopt},
        {"https://ntfy.sh/caf\xc3\xa9", std::nullopt},
        {"https://ntfy.sh/", std::nullopt},
        {"https://ntfy.sh", std::nullopt},
        {"https://", std::nullopt},
        {"HTTPS://ntfy.sh/t", std::nullopt},
        {"Https://ntfy.sh/t", std::nullopt},
        {"ftp://ntfy.sh/t", std::nullopt},
        {"ntfy.sh/t", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_ntfy_url(c.text);
        // ASSERT stops the case when presence differs, so the dereference of c.want below only
        // runs when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->server, c.want->server) << c.text;
            EXPECT_EQ(got->topic, c.want->topic) << c.text;
        }
    }
}

// Every text here yields nullopt, meaning alerts are off. A file without an ntfy line is off, and
// so is one with a bad ntfy line anywhere in it. A bad token also switches off the whole file
// instead of just dropping the token.
TEST(ParseAlertsConfig, FilesThatTurnAlertsOff) {
    const std::string texts[] = {
        "",
        "\n\n",
        "# ntfy https://ntfy.sh/topic\n   # another\n\n",
        "token abc\ndelay 5\n",
        // The key is matched exactly.
        "NTFY https://ntfy.sh/topic\n",
        "ntfy\n",
        // An invalid ntfy line turns alerts off, before or after a valid one.
        "ntfy https://ntfy.sh/good\nntfy https://ntfy.sh/\n",
        "ntfy https://ntfy.sh/a.b\nntfy https://ntfy.sh/good\n",
        "ntfy HTTPS://ntfy.sh/topic\n",
        "ntfy https://ntfy.sh/" + std::string(65, 't') + "\n",
        "ntfy https://ntfy.sh\n",
        // Not UTF-8.
        "ntfy https://ntfy.sh/topic\ntoken \xff\xfe\n",
        // White space or a control character inside the server or the token.
        "ntfy https://ntfy.sh/topic\ntoken tk \r secret\n",
        "ntfy https://ntfy.sh/topic\ntoken tk secret\n",
        "ntfy https://ntfy.sh/topic\ntoken tk\x1b[0m\n",
        "ntfy https://ntfy.sh/topic\ntoken tk\xc2\x80\n",
        "ntfy https://ntfy.sh/topic\ntoken tk\xc2\xa0x\n",
        "ntfy https://nt fy.sh/topic\n",
        "ntfy https://ntfy.sh\r/topic\n",
        "ntfy https://ntfy.sh\x7f/topic\n",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(parse_alerts_config(text), std::nullopt) << text;
    }
}

TEST(ParseAlertsConfig, Settings) {
    struct Case {
        std::string text;
        AlertsConfig want;
    };
    // Starts from the topic_1 config and applies one change, so each case below states only what
    // differs from it.
    auto with = [](auto change) {
        AlertsConfig c = on("https://ntfy.sh", "topic_1");
        change(c);
        return c;
    };
    // Later lines override earlier ones: the last ntfy line wins and an empty token line clears an
    // earlier token. A bad seconds value is skipped, so "delay 30" followed by "delay -5" leaves
    // 30. A leading '+' is accepted, as in "+30".
    const Case cases[] = {
        {"ntfy https://ntfy.sh/topic_1\n", on("https://ntfy.sh", "topic_1")},
        {"ntfy https://ntfy.sh/topic_1", on("https://ntfy.sh", "topic_1")},
        // Comments, blank lines, other keys, indentation and CRLF line ends.
        {"# mine\r\n\r\n  ntfy   https://ntfy.sh/topic_1  \r\ncolour blue\r\n",
         on("https://ntfy.sh", "topic_1")},
        // A tab or an ideographic space separates key and value too.
        {"ntfy\thttps://ntfy.sh/topic_1\ndelay\xe3\x80\x80"
         "7\n",
         with([](AlertsConfig& c) { c.delay_secs = 7; })},
        // The last ntfy line counts.
        {"ntfy https://a.example/first\nntfy https://ntfy.sh/topic_1\n",
         on("https://ntfy.sh", "topic_1")},
        {"ntfy https://ntfy.sh/topic_1\ntoken   tk_123-456 \n",
         with([](AlertsConfig& c) { c.token = "tk_123-456"; })},
        // A token line without a value means no token.
        {"token old\nntfy https://ntfy.sh/topic_1\ntoken\n", on("https://ntfy.sh", "topic_1")},
        {"token old\nntfy https://ntfy.sh/topic_1\ntoken   \n", on("https://ntfy.sh", "topic_1")},
        {"ntfy https://ntfy.sh/topic_1\ndelay +30\nlong 0\n", with([](AlertsConfig& c) {
             c.delay_secs = 30;
             c.long_secs = 0;
         })},
        {"ntfy https://ntfy.sh/topic_1\ndelay 18446744073709551615\n",
         with([](AlertsConfig& c) { c.delay_secs = UINT64_MAX; })},
        // A bad value leaves the earlier one.
        {"ntfy https://ntfy.sh/topic_1\ndelay 30\ndelay -5\nlong 200\nlong 1.5\n",
         with([](AlertsConfig& c) {
             c.delay_secs = 30;
             c.long_secs = 200;
         })},
        {"ntfy https://ntfy.sh/topic_1\nscreen no\nscreen\n", on("https://ntfy.sh", "topic_1")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_alerts_config(c.text), c.want) << c.text;
    }
}

TEST(ParseAlertsConfig, BadSecondsKeepTheDefault) {
    // Refused forms: a minus sign, a fraction, values past UINT64_MAX (18446744073709551616 is one
    // more), a lone or doubled sign, an empty value, a suffix, hex and inner spaces. Each one
    // leaves the defaults 60 and 120.
    const char* values[] = {
        "-5",   "1.5", "99999999999999999999", "18446744073709551616", "+", "", "++5", "5s",
        "0x10", " - 1"};
    for (const char* value : values) {
        const auto got = parse_alerts_config(std::string("ntfy https://ntfy.sh/t\ndelay ") + value +
                                             "\nlong " + value + "\n");
        ASSERT_TRUE(got) << value;
        EXPECT_EQ(got->delay_secs, 60u) << value;
        EXPECT_EQ(got->long_secs, 120u) << value;
    }
}

TEST(ParseAlertsConfig, ScreenValues) {
    // Only the exact lower-case words "no", "0", "off" and "false" turn the screen setting off.
    // Anything else, including "No", "OFF" and an empty value, leaves it on.
    const std::pair<const char*, bool> cases[] = {
        {"yes", true},    {"No", true},  {"1", true},     {"nope", true},
        {"", true},       {"no", false}, {"0", false},    {"off", false},
        {"false", false}, {"OFF", true}, {"False", true},
    };
    for (const auto& [value, want] : cases) {
        const auto got =
            parse_alerts_config(std::string("ntfy https://ntfy.sh/t\nscreen ") + value + "\n");
        ASSERT_TRUE(got) << value;
        EXPECT_EQ(got->screen, want) << value;
    }
}

TEST(FormatAlertsConfig, LinesInTheirOrder) {
    AlertsConfig c = on("https://ntfy.sh", "topic_1");
    // Output order is ntfy, token (written only when set), delay, long, then screen as yes or no,
    // each line ending in "\n".
    EXPECT_EQ(format_alerts_config(c),
              "ntfy https://ntfy.sh/topic_1\ndelay 60\nlong 120\nscreen yes\n");
    c.token = "tk";
    c.delay_secs = 5;
    c.long_secs = UINT64_MAX;
    c.screen = false;
    EXPECT_EQ(format_alerts_config(c),
              "ntfy https://ntfy.sh/topic_1\ntoken tk\ndelay 5\nlong 18446744073709551615\n"
              "screen no\n");
}

// The alerts file sits beside keep-awake's stay-awake file, wherever that is.
TEST(ConfigPaths, TheAlertsFileIsBesideTheStayAwakeFile) {
    // The folders are absolute, relative and empty. The test compares against config_file_path()
    // instead of a fixed path, so it holds whatever rule that function applies to each case.
    const char* const folders[] = {"/x/conf", "relative", ""};
    for (const char* xdg : folders) {
        ScopedEnv env;
        env.set("XDG_CONFIG_HOME", xdg);
        env.set("HOME", "/home/u");
        EXPECT_EQ(alerts_config_path(), config_file_path().parent_path() / "alerts") << xdg;
    }
}

TEST(ConfigPaths, AlertsPathReplacesTheLastComponent) {
    // Only the final component is swapped, which includes a bare name with no parent folder.
    EXPECT_EQ(alerts_path("/a/b/stay-awake"), fs::path("/a/b/alerts"));
    EXPECT_EQ(alerts_path("stay-awake"), fs::path("alerts"));
}

class AlertsFile : public ::testing::Test {
  protected:
    // Each test gets a fresh temporary directory. Neither `file` nor its folders exist until a
    // test makes them, and `temp` is the path the tests check is gone after each save.
    TempDir dir;
    fs::path file = dir.path() / "conf" / "rux" / "alerts";
    fs::path temp = dir.path() / "conf" / "rux" / "alerts.tmp";
};

TEST_F(AlertsFile, MissingOrUnreadableMeansOff) {
    EXPECT_EQ(load_alerts_config(file), std::nullopt);

    fs::create_directories(file.parent_path());
    // The test first covers a missing file (the call above), then bytes that are not valid UTF-8,
    // then a directory at the file's place, then a file with no read permission.
    write_file(file, "ntfy https://ntfy.sh/t\n\xc0\x80\n");  // an overlong NUL
    EXPECT_EQ(load_alerts_config(file), std::nullopt);

    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(load_alerts_config(file), std::nullopt);

    // Root bypasses permission bits, so the mode-0 check would not fail to read for root.
    if (::geteuid() != 0) {  // root reads whatever the mode says
        fs::remove(file);
        write_file(file, "ntfy https://ntfy.sh/t\n");
        ::chmod(file.c_str(), 0);
        EXPECT_EQ(load_alerts_config(file), std::nullopt);
    }
}

TEST_F(AlertsFile, AFifoInItsPlaceDoesNotBlock) {
    // Opening a FIFO for reading would wait for a writer: a session asking for the
    // settings must not hang on a file put there by hand.
    fs::create_directories(file.parent_path());
    // With a FIFO at the file's place, loading must return nullopt instead of waiting for a
    // writer.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(load_alerts_config(file), std::nullopt);
}

TEST_F(AlertsFile, SavedSettingsComeBack) {
    std::vector<AlertsConfig> configs;
    configs.push_back(on("https://ntfy.sh", "topic_1"));
    // The second config covers a server with a port and a path, a non-ASCII token, zero and
    // maximum seconds, and screen off. Each is saved and then read back both as raw text and
    // through load_alerts_config.
    AlertsConfig full = on("http://host:8080/ntfy/v1", "A-b_9");
    // Non-ASCII letters are allowed in a token. Only white space and control characters are
    // refused, as the refusal test further down shows.
    full.token = "tk_abc-déf";
    full.delay_secs = 0;
    full.long_secs = UINT64_MAX;
    full.screen = false;
    configs.push_back(full);

    for (const auto& config : configs) {
        ASSERT_TRUE(save_alerts_config(config, file).ok());
        EXPECT_EQ(file_mode(file), 0600u);
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(read_file(file), format_alerts_config(config));
        EXPECT_EQ(load_alerts_config(file), config);
    }
}

TEST_F(AlertsFile, TokenIsTrimmedOnTheWayIn) {
    fs::create_directories(file.parent_path());
    // Trailing spaces and the tab after the token are stripped on load.
    write_file(file, "ntfy https://ntfy.sh/t\ntoken   tk \t\n");
    AlertsConfig config = on("https://ntfy.sh", "t");
    config.token = "tk";
    EXPECT_EQ(load_alerts_config(file), config);
}

TEST_F(AlertsFile, OnlySmallFilesAreRead) {
    fs::create_directories(file.parent_path());
    const std::string head = "ntfy https://ntfy.sh/t\n";
    // The head is 23 bytes, so 65513 '#' characters make exactly 65536 bytes, which still loads.
    // One more byte turns alerts off.
    write_file(file, head + std::string(64 * 1024 - head.size(), '#'));
    EXPECT_NE(load_alerts_config(file), std::nullopt);
    write_file(file, head + std::string(64 * 1024 - head.size() + 1, '#'));
    EXPECT_EQ(load_alerts_config(file), std::nullopt);
}

TEST_F(AlertsFile, AFailedSaveLeavesNoTemporaryFile) {
    // The rename fails: a folder with something in it stands at the file's place.
    fs::create_directories(file / "inside");
    const auto saved = save_alerts_config(on("https://ntfy.sh", "t"), file);
    ASSERT_FALSE(saved.ok());
    // A failed rename reports the system's error kind and still removes the temporary file. The
    // later successful save shows that the failure left nothing behind to block it.
    EXPECT_EQ(saved.error().kind(), ErrorKind::Os);
    EXPECT_FALSE(fs::exists(temp));
    // Once the way is clear, a save works.
    fs::remove_all(file);
    EXPECT_TRUE(save_alerts_config(on("https://ntfy.sh", "t"), file).ok());
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(AlertsFile, ReplacesAWiderOldFile) {
    fs::create_directories(file.parent_path());
    // An older file at mode 0644 is replaced by one at 0600 holding the new settings.
    write_file(file, "ntfy https://old.example/old\ntoken old\n");
    ::chmod(file.c_str(), 0644);

    AlertsConfig config = on("https://ntfy.sh", "t");
    ASSERT_TRUE(save_alerts_config(config, file).ok());
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(load_alerts_config(file), config);
}

TEST_F(AlertsFile, LeftOverTemporaryFileNeverExposesTheToken) {
    fs::create_directories(file.parent_path());
    AlertsConfig config = on("https://ntfy.sh", "t");
    config.token = "tk_secret";

    // A left-over temporary file readable by others: the token still lands in a 0600 file.
    write_file(temp, "left over by an earlier run that failed\n");
    ::chmod(temp.c_str(), 0644);
    ASSERT_TRUE(save_alerts_config(config, file).ok());
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(load_alerts_config(file), config);

    // A temporary file that links elsewhere: the other file is neither truncated nor
    // written, whether the link is symbolic or hard.
    const fs::path other = dir.path() / "other";
    write_file(other, "keep me\n");
    ::chmod(other.c_str(), 0644);
    fs::create_symlink(other, temp);
    ASSERT_TRUE(save_alerts_config(config, file).ok());
    EXPECT_EQ(read_file(other), "keep me\n");
    EXPECT_EQ(file_mode(other), 0644u);

    // This step relies on the previous save having left no temporary file, because
    // create_hard_link throws if the name is already taken.
    fs::create_hard_link(other, temp);
    ASSERT_TRUE(save_alerts_config(config, file).ok());
    EXPECT_EQ(read_file(other), "keep me\n");
    EXPECT_EQ(file_mode(other), 0644u);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(load_alerts_config(file), config);
}

TEST_F(AlertsFile, ModeIsExactUnderAnyUmask) {
    // A mask of 0277 strips owner write and every group and other bit, yet the saved file must
    // still come out exactly 0600.
    const mode_t old = ::umask(0277);
    const auto saved = save_alerts_config(on("https://ntfy.sh", "t"), file);
    ::umask(old);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(file_mode(file), 0600u);
}

TEST_F(AlertsFile, WhiteSpaceOrControlsInAValueAreRefused) {
    // A line break would end the value's line early and the rest would be read as a
    // setting of its own; a CR (which curl's parser gives back from its escape) would
    // end a header; white space would not read back.
    const std::string bad[] = {"tk\nntfy https://evil.example/steal",
                               "a\rb",
                               "a b",
                               "a\tb",
                               "a\x01",
                               "a\x7f",
                               "a\xc2\x85",
                               "a\xc2\x9b",
                               "a\u3000b",
                               " a"};
    // Each bad value is tried first as the token, which must fail with InvalidInput, then inside
    // the server. Neither attempt may create the file or the temporary file, so the value is
    // refused before anything is written.
    for (const std::string& value : bad) {
        AlertsConfig config = on("https://ntfy.sh", "t");
        config.token = value;
        auto saved = save_alerts_config(config, file);
        ASSERT_FALSE(saved.ok()) << value;
        EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidInput);
        config.token = "tk";
        config.server = "https://" + value;
        EXPECT_FALSE(save_alerts_config(config, file).ok()) << value;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(temp));
    }
}

TEST_F(AlertsFile, FailuresAreTheSystemsErrors) {
    // The folder cannot be made: a file stands where it should be.
    write_file(dir.path() / "conf", "");
    const auto saved = save_alerts_config(on("https://ntfy.sh", "t"), file);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), ErrorKind::Os);
    EXPECT_NE(saved.error().text().find("(os error "), std::string::npos);
}

TEST_F(AlertsFile, SavedThroughTheEnvironmentsPath) {
    ScopedEnv env;
    // With XDG_CONFIG_HOME set, the no-argument save and load both use
    // <XDG_CONFIG_HOME>/rux/alerts.
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str());
    const AlertsConfig config = on("https://ntfy.sh", "t");
    ASSERT_TRUE(save_alerts_config(config).ok());
    EXPECT_TRUE(fs::exists(dir.path() / "xdg" / "rux" / "alerts"));
    EXPECT_EQ(load_alerts_config(), config);
}

// A monotonic clock moved by hand.
struct FakeClock {
    // The clock starts at 1000 s. fn() captures `this`, so the FakeClock must outlive any cache
    // built from it.
    MonoTime now{seconds(1000)};
    AlertsConfigCache::Clock fn() {
        return [this] { return now; };
    }
};

// Loaded at 1000 s, the cache is still fresh at 1002.999 and reloads at exactly 1003.000, so an
// age of three seconds or more means stale. A nullopt result is cached just like real settings.
TEST(AlertsConfigCache, ReadAgainWhenThreeSecondsOld) {
    FakeClock clock;
    int loads = 0;
    std::optional<AlertsConfig> on_disk;
    AlertsConfigCache cache(
        [&] {
            ++loads;
            return on_disk;
        },
        clock.fn());

    EXPECT_EQ(cache.get(), std::nullopt);  // never read: loaded now, alerts off
    EXPECT_EQ(loads, 1);

    on_disk = on("https://ntfy.sh", "t");
    clock.now += milliseconds(2999);
    EXPECT_EQ(cache.get(), std::nullopt);  // "off" is cached like settings are
    EXPECT_EQ(loads, 1);

    clock.now += milliseconds(1);
    EXPECT_EQ(cache.get(), on_disk);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(cache.get(), on_disk);
    EXPECT_EQ(loads, 2);

    on_disk.reset();
    clock.now += seconds(3);
    EXPECT_EQ(cache.get(), std::nullopt);
    EXPECT_EQ(loads, 3);
}

// The load itself moves the clock from 1000 to 1002, so the stamp is 1002. At 1004.999 the value
// is still cached and at 1005.000 it reloads; counting from the start of the load would have
// reloaded at 1003.
TEST(AlertsConfigCache, AgeCountsFromTheEndOfTheLoad) {
    FakeClock clock;
    int loads = 0;
    AlertsConfigCache cache(
        [&] {
            ++loads;
            clock.now += seconds(2);  // a slow read
            return std::optional<AlertsConfig>();
        },
        clock.fn());
    (void)cache.get();  // loaded at 1002
    clock.now = MonoTime(milliseconds(1'004'999));
    (void)cache.get();
    EXPECT_EQ(loads, 1);
    clock.now = MonoTime(milliseconds(1'005'000));
    (void)cache.get();
    EXPECT_EQ(loads, 2);
}

// The cache sits on the real file. A save at 1000 shows up only at 1003, a hand edit at 1006, and
// the removal only at 1009, because at 1008 the value is still two seconds old.
TEST(AlertsConfigCache, FollowsTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "rux" / "alerts";
    FakeClock clock;
    AlertsConfigCache cache([&] { return load_alerts_config(file); }, clock.fn());

    EXPECT_EQ(cache.get(), std::nullopt);
    AlertsConfig config = on("https://ntfy.sh", "t");
    ASSERT_TRUE(save_alerts_config(config, file).ok());
    clock.now += seconds(1);
    EXPECT_EQ(cache.get(), std::nullopt);
    clock.now += seconds(2);
    EXPECT_EQ(cache.get(), config);

    // A hand edit, then the file removed (alerts off).
    write_file(file, "ntfy https://ntfy.sh/t\ndelay 5\n");
    clock.now += seconds(3);
    config.delay_secs = 5;
    EXPECT_EQ(cache.get(), config);
    fs::remove(file);
    clock.now += seconds(2);
    EXPECT_EQ(cache.get(), config);
    clock.now += seconds(1);
    EXPECT_EQ(cache.get(), std::nullopt);
}

}  // namespace
}  // namespace dera

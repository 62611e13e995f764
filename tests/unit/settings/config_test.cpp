/*
 * Writes small TOML files into a directory of its own, has ReadSettings load them by name, and
 * checks the merged values, the reported file and the log text together. The fixture's read wraps
 * each load in a capture of stderr, so a test sees just the lines logged by that load. Log and
 * trace levels are shared by the whole process, so SetUp sets the first and TearDown resets the
 * second. The cases cover merging, unknown keys, tracing, failures, clamping and the absence of
 * any file.
 */
#include "settings/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "logging/logging.hpp"
#include "settings/keys.hpp"
#include "support/captured_stderr.hpp"

namespace settings {
namespace {

using testing::HasSubstr;

class ReadSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("read-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    logging::SetLoggingLevel("WARNING");
  }
  void TearDown() override {
    // TraceListsTheMergedKeys raises this level; resetting it here works even when an assertion
    // ends that test early, and keeps trace lines out of the logs that later tests compare.
    logging::SetTraceLevel(0);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on file before a read
  // follows. Writing the same name again replaces the old text.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Reads `names` from the test directory; the log lines written meanwhile go to `log`.
  common::Result<LoadedSettings> read(const std::vector<std::string>& names, std::string& log) {
    testing::internal::CaptureStderr();
    auto loaded = ReadSettings(names, dir_);
    log = support::capturedStderr();
    return loaded;
  }

  std::filesystem::path dir_;
};

TEST_F(ReadSettingsTest, LaterFilesAmendTheFirstKeyByKey) {
  write("main.toml", "max_instances = 4\nweb_proxy_name = \"main\"\n[tls]\ninsecure = true\n");
  write("extra.toml", "WEB_PROXY_NAME = \"extra\"\n");
  std::string log;
  // The empty name is skipped, and the repeated "main" is not applied a second time: otherwise
  // webProxyName would be "main" again and fileName would point to main.toml. The upper-case key
  // in extra.toml sets the same setting as the lower-case one.
  auto loaded = read({"main", "", "extra", "main"}, log);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->values.webProxyName, "extra");
  EXPECT_EQ(loaded->values.maxInstances, 4);
  EXPECT_TRUE(loaded->values.tls.insecure);
  // Neither file sets this key, so its default remains.
  EXPECT_EQ(loaded->values.lbCookieRefreshInterval, 300);
  EXPECT_EQ(loaded->fileName, (dir_ / "extra.toml").string());
  EXPECT_EQ(log, "");
}

TEST_F(ReadSettingsTest, EachUnknownKeyIsOneWarningNamingItsFile) {
  write("main.toml", "max_instance = 4\nmax_instances = 4\n[tls]\ninsecur = true\n");
  write("extra.toml", "Web_Proxy = \"x\"\n");
  std::string log;
  auto loaded = read({"main", "extra"}, log);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->values.maxInstances, 4);
  const std::string main = (dir_ / "main.toml").string();
  const std::string extra = (dir_ / "extra.toml").string();
  // The pattern must match the entire log, so a fourth line or another order fails. Keys are
  // reported in lower case with their table in front: insecur under [tls] becomes tls.insecur, and
  // Web_Proxy becomes web_proxy.
  EXPECT_THAT(log, testing::MatchesRegex("[0-9/: ]+\\[WARNING\\] Unknown setting max_instance in " + main +
                                         ": ignored\n"
                                         "[0-9/: ]+\\[WARNING\\] Unknown setting tls.insecur in " + main +
                                         ": ignored\n"
                                         "[0-9/: ]+\\[WARNING\\] Unknown setting web_proxy in " + extra +
                                         ": ignored\n"));
}

TEST_F(ReadSettingsTest, TraceListsTheMergedKeys) {
  write("main.toml", "API_CA_CRT = \"x\"\n[tls]\ninsecure = true\n");
  write("extra.toml", "max_instances = 1\n");
  logging::SetTraceLevel(10);
  std::string log;
  ASSERT_TRUE(read({"main", "extra"}, log).ok());
  // One list for both files, in lower case and alphabetical order: max_instances from the second
  // file stands between the two keys of the first.
  EXPECT_THAT(log, HasSubstr("[10] All settings keys for the service: api_ca_crt,max_instances,tls.insecure\n"));
}

TEST_F(ReadSettingsTest, FailuresTellWhetherTheMainFileFailed) {
  // The key is unknown, which costs only a warning, so in the cases that start with "main" the
  // failure comes from the second name.
  write("main.toml", "a = 1\n");
  write("broken.toml", "a = = 1");
  std::filesystem::create_directory(dir_ / "folder.toml");  // never read as an empty file
  struct Case {
    std::vector<std::string> names;
    std::string message;  // a prefix of the error text
    // True when the file that failed is the first one named.
    bool mainFile;
  };
  const Case cases[] = {
      {{"missing"}, "Config File \"missing\" Not Found in \"[" + dir_.string() + "]\"", true},
      {{"broken"}, "While parsing config: ", true},
      {{"main", "missing"}, "Config File \"missing\" Not Found", false},
      {{"main", "broken"}, "While parsing config: ", false},
      {{"folder"}, "read " + (dir_ / "folder.toml").string() + ": Is a directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string log;
    auto loaded = read(c.names, log);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message, testing::StartsWith(c.message));
    EXPECT_EQ(InMainSettingsFile(loaded.error()), c.mainFile);
  }
  // An error built by hand with a matching text is not taken for one of the main file, so the
  // answer cannot rest on the message alone.
  EXPECT_FALSE(InMainSettingsFile(common::Error{"Config File \"missing\" Not Found"}));
}

TEST_F(ReadSettingsTest, NumbersOutsideTheirRangeAreClampedWithAWarningNamingTheKey) {
  struct Case {
    std::string line;
    // A pointer to member, so that one loop can check a different setting in each case.
    std::int64_t Settings::*field;
    std::int64_t used;
    std::string warning;  // empty: none
  };
  // A value beyond an end becomes that end: 1e300 gives 31536000 and -inf gives 0. A number in
  // quotes is converted first, so "-5" is clamped to 0 like a bare -5. The value nan gives 0 with
  // no warning.
  const Case cases[] = {
      {"ws_keepalive_interval_sec = 1e300", &Settings::wsKeepaliveIntervalSec, 31536000,
       "Setting ws_keepalive_interval_sec = 1e+300 is out of range (0 to 31536000): 31536000 used"},
      {"ws_keepalive_interval_sec = -inf", &Settings::wsKeepaliveIntervalSec, 0,
       "Setting ws_keepalive_interval_sec = -inf is out of range (0 to 31536000): 0 used"},
      {"lb_cookie_refresh_interval = 9223372036854775807", &Settings::lbCookieRefreshInterval, 31536000,
       "Setting lb_cookie_refresh_interval = 9223372036854775807 is out of range (0 to 31536000): 31536000 used"},
      {"max_instances = \"-5\"", &Settings::maxInstances, 0,
       "Setting max_instances = -5 is out of range (0 to 1024): 0 used"},
      // The ends themselves, and what reads as no number at all, pass without a word.
      {"max_instances = 1024", &Settings::maxInstances, 1024, ""},
      {"ws_keepalive_interval_sec = 31536000.0", &Settings::wsKeepaliveIntervalSec, 31536000, ""},
      {"lb_cookie_refresh_interval = nan", &Settings::lbCookieRefreshInterval, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write("main.toml", c.line + "\n");
    std::string log;
    auto loaded = read({"main"}, log);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->values.*c.field, c.used);
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, testing::EndsWith("[WARNING] " + c.warning + "\n"));
      // EndsWith leaves room for the time stamp but would also accept earlier lines; the count
      // rules those out.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

TEST_F(ReadSettingsTest, NoNameGivesTheDefaultsWithAWarning) {
  std::string log;
  // An empty name counts as no file at all, so the load succeeds with an empty fileName instead of
  // failing as a missing file does.
  auto loaded = read({""}, log);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->values == defaults());
  EXPECT_EQ(loaded->fileName, "");
  EXPECT_THAT(log, HasSubstr("[WARNING] No config file given, running with empty settings!\n"));
}

}  // namespace
}  // namespace settings

/*
 * Captures standard error around logging calls and matches the text, to check the line format, the
 * level and trace gates, the setup from the environment and the FATAL line at exit. The level and
 * the trace level outlive the test that sets them, so tests that depend on one set it first. Cases
 * that end the process run under EXPECT_EXIT, which uses a child process and checks its status and
 * standard error.
 */
#include "logging/logging.hpp"
#include "logging/exit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platformlog/platformlog.hpp"
#include "support/captured_stderr.hpp"

namespace {

// Leaves the level set for whatever runs next. The Infof call below is the position that DEBUG
// prints, not the line of the test that called this helper.
std::string captureInfo(const char* level) {
  logging::SetLoggingLevel(level);
  testing::internal::CaptureStderr();
  logging::Infof("hello {}", 42);
  return support::capturedStderr();
}

TEST(Logging, LineFormatAndPositionPrefix) {
  // Date-and-time prefix, tag in brackets, message; no position unless at DEBUG.
  EXPECT_TRUE(std::regex_match(captureInfo("INFO"),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] hello 42\n)")));
  // The line is still an INFO line: the level in force adds the position, not the level of the
  // message.
  EXPECT_TRUE(std::regex_match(captureInfo("DEBUG"),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] logging_test\.cpp:\d+ hello 42\n)")));
}

TEST(Logging, LevelGates) {
  struct Case { const char* level; bool debug, info, warning, error; };
  for (auto c : {Case{"DEBUG", true, true, true, true}, Case{"INFO", false, true, true, true},
                 Case{"WARNING", false, false, true, true}, Case{"ERROR", false, false, false, true}}) {
    logging::SetLoggingLevel(c.level);
    testing::internal::CaptureStderr();
    logging::Debugf("d");
    logging::Infof("i");
    logging::Warningf("w");
    logging::Errorf("e");
    std::string out = support::capturedStderr();
    // Looks for the tag, since one-letter messages such as "i" and "e" also occur in
    // logging_test.cpp, which lines carry at DEBUG.
    EXPECT_EQ(out.find("[DEBUG]") != std::string::npos, c.debug) << c.level;
    EXPECT_EQ(out.find("[INFO]") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(out.find("[WARNING]") != std::string::npos, c.warning) << c.level;
    EXPECT_EQ(out.find("[ERROR]") != std::string::npos, c.error) << c.level;
  }
}

TEST(Logging, UnknownOrLowerCaseLevelNamesChangeNothing) {
  logging::SetLoggingLevel("ERROR");
  logging::SetLoggingLevel("info");
  logging::SetLoggingLevel("VERBOSE");
  EXPECT_EQ(logging::GetLoggingLevel(), logging::ERROR);
}

// Unlike SetLoggingLevel, which keeps the current level on an unknown name, InitFromEnvironment
// falls back to WARNING: "info" gives WARNING although the case before it set DEBUG. A trace value
// must be a number as a whole, so "12abc" gives 0 and not 12, while "-3" is taken as it is.
TEST(Logging, EnvironmentSettlesLevelAndTrace) {
  struct Case { const char* level; const char* trace; int expectedLevel; int expectedTrace; };
  for (auto c : {Case{"DEBUG", "10", logging::DEBUG, 10}, Case{"info", "x", logging::WARNING, 0},
                 Case{"", "-3", logging::WARNING, -3}, Case{"ERROR", "12abc", logging::ERROR, 0}}) {
    ::setenv("NERIN_LOG_LEVEL", c.level, 1);
    ::setenv("NERIN_TRACE", c.trace, 1);
    logging::InitFromEnvironment();
    EXPECT_EQ(logging::GetLoggingLevel(), c.expectedLevel) << c.level;
    EXPECT_EQ(logging::GetTraceLevel(), c.expectedTrace) << c.trace;
  }
  ::unsetenv("NERIN_LOG_LEVEL");
  ::unsetenv("NERIN_TRACE");
  // Reads the environment again without the two variables, so later tests don't inherit the last
  // case's values.
  logging::InitFromEnvironment();
}

TEST(Logging, TraceLinesCarryTheirLevelAndObeyTheTraceLevel) {
  logging::SetLoggingLevel("ERROR");  // trace lines are gated by the trace level alone
  logging::SetTraceLevel(10);
  testing::internal::CaptureStderr();
  // A trace line is written when its level is no higher than the trace level: with 10 set, 10
  // passes and 11 does not.
  logging::NerinTrace(10, "keys {}", "a,b");
  logging::NerinTrace(11, "hidden");
  std::string out = support::capturedStderr();
  logging::SetTraceLevel(0);
  EXPECT_NE(out.find("[10] keys a,b\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

TEST(PlatformLog, EndsEveryLineOnce) {
  EXPECT_TRUE(platformlog::FormatLine("x").ends_with(" x\n"));
  EXPECT_TRUE(platformlog::FormatLine("x\n").ends_with(" x\n"));
  EXPECT_FALSE(platformlog::FormatLine("x\n").ends_with("\n\n"));
}

// An exception that escapes any thread ends the process through the exit routine: a FATAL
// line that names it, then the registered steps (the session state, the audit trail),
// where an uncaught exception would abort without a word.
TEST(LoggingDeathTest, AnExceptionEscapingAThreadEndsThroughTheExitRoutine) {
  // The handler and the step are set up in the child alone, so the test process keeps its own. The
  // child ends while join is still waiting, which keeps step in scope when the exit routine runs.
  EXPECT_EXIT(
      {
        logging::ExitProcessOnTerminate();
        logging::ExitStep step([](std::chrono::steady_clock::time_point) { std::fputs("exit step ran\n", stderr); });
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      testing::ExitedWithCode(1), "\\[FATAL\\] Unhandled exception: boom.*exit step ran");
}

TEST(LoggingDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(logging::Fatalf("boom {}", 1), testing::ExitedWithCode(1), "\\[FATAL\\] boom 1");
}

}  // namespace

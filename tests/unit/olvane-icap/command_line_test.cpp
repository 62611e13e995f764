/*
 * Checks how the program's arguments become switches, which errors a bad argument gives, and what
 * the usage text says. The parser reports through one result: a failed mark, an error text and the
 * switches. The tables pass the arguments without the program name, which only the usage text
 * takes.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace icapd {
namespace {

TEST(CommandLine, SwitchSyntax) {
  struct Case {
    std::vector<std::string> args;
    bool run, register_, help, version;
  };
  // help starts out true and stays so when other switches are given; only -help=false clears it.
  // One or two dashes mean the same, and a value may follow "=" as true or 1. In the row with
  // "stray", -register is never reached and stays false.
  const Case cases[] = {
      {{}, false, false, true, false},
      {{"-run"}, true, false, true, false},
      {{"--run"}, true, false, true, false},
      {{"-run=true", "-register=1"}, true, true, true, false},
      {{"-help=false"}, false, false, false, false},
      {{"-run=false"}, false, false, true, false},
      {{"-run", "stray", "-register"}, true, false, true, false},  // stops at first non-switch
      {{"--", "-run"}, false, false, true, false},                  // stops after "--"
      {{"-v=false", "-version"}, false, false, true, true},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine(c.args);
    ASSERT_FALSE(parsed.failed) << parsed.error;
    EXPECT_EQ(parsed.switches.run, c.run);
    EXPECT_EQ(parsed.switches.register_, c.register_);
    EXPECT_EQ(parsed.switches.help, c.help);
    EXPECT_EQ(parsed.switches.version, c.version);
  }
}

TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An unknown switch is reported with one dash and without its value, however it was written,
  // while a syntax error quotes the argument unchanged.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-h"}, ""},  // help request: usage only
      {{"---run"}, "bad flag syntax: ---run"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-run=maybe"}, "invalid boolean value \"maybe\" for -run: parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine(c.args);
    // The failed mark has to be checked apart from the text, because -h fails with an empty error.
    EXPECT_TRUE(parsed.failed) << c.args[0];
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The directory part of the path is removed. The text is compared whole, so the leading newline
// and the space after the last colon count as well.
TEST(CommandLine, UsageNamesTheProgramByBaseName) {
  EXPECT_EQ(UsageText("/usr/sbin/olvane-icap"),
            "\nUsage: olvane-icap [COMMAND] [OPTION]\n\nPossible commands are:\n"
            "  -version:  show version number\n  -help:     show this help text\n"
            "  -register: register Olvane Web Proxy to server\n  -run:      start Olvane Web Proxy\n"
            "Possible options are: \n");
}

}  // namespace
}  // namespace icapd

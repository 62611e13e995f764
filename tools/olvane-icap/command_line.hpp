#pragma once
// The daemon's command line: boolean switches written after one or two dashes,
// optionally as -name=true|false; parsing stops at the first non-switch or after "--".

#include <string>
#include <string_view>
#include <vector>

namespace icapd {

struct Switches {
  bool version = false;
  bool v = false;
  bool help = true;
  bool run = false;
  bool register_ = false;  // "register" is a C++ keyword
  // Not in the usage text, whose wording is fixed; documented in olvane-icap(8).
  bool check = false;
};

struct ParsedCommandLine {
  Switches switches;
  // Set when parsing failed: the parser's error line, or empty for a request for help (-h).
  bool failed = false;
  std::string error;
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// "\nUsage: <program> [COMMAND] [OPTION]\n..." for the base name of argv[0].
std::string UsageText(std::string_view argv0);

}  // namespace icapd

/*
 * Turns the argument list into boolean switches and builds the usage text. ParseCommandLine walks
 * the arguments in order, splits each into a name and an optional value, and writes through the
 * pointer that lookup returns into its own result. The first bad argument ends parsing, and the
 * switches set before it stay set in the result.
 */
#include "command_line.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/bool_text.hpp"
#include <utility>

namespace icapd {
namespace {


// The returned pointer refers into s, not into the local table, so it stays usable for as long as
// s does; null means the name is unknown.
bool* lookup(Switches& s, std::string_view name) {
  std::pair<std::string_view, bool*> table[] = {
      {"version", &s.version}, {"v", &s.v}, {"help", &s.help}, {"run", &s.run}, {"register", &s.register_},
      {"check", &s.check}};
  for (auto& [switchName, target] : table)
    if (name == switchName) return target;
  return nullptr;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  auto fail = [&result](std::string error) {
    result.failed = true;
    result.error = std::move(error);
    return result;
  };

  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the switches
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // "---run" leaves "-run" after two dashes and "-=true" leaves "=true"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::optional<std::string_view> value;
    // "-run=false" gives the name "run" and the value "false"; only the first "=" splits, so later
    // ones stay in the value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = lookup(result.switches, name);
    if (!target) {
      if (name == "h") return fail("");  // a request for help, not an error
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      *target = true;
    } else if (auto b = common::ParseBoolText(*value)) {
      *target = *b;
    } else {
      return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
    }
  }
  return result;
}

std::string UsageText(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  std::string_view program = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  return fmt::format(
      "\nUsage: {} [COMMAND] [OPTION]\n"
      "\nPossible commands are:\n"
      "  -version:  show version number\n"
      "  -help:     show this help text\n"
      "  -register: register Olvane Web Proxy to server\n"
      "  -run:      start Olvane Web Proxy\n"
      "Possible options are: \n",
      program);
}

}  // namespace icapd

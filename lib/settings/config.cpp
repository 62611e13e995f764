// This file keeps the name "config.cpp": at DEBUG every log line names its source file,
// and the reading lines below ("***** Filename is", the key-list trace) have always been
// "config.cpp:<line>".
#include "settings/config.hpp"

#include <algorithm>
#include <utility>

#include "logging/logging.hpp"
#include "settings/keys.hpp"
#include "settings/settings_tree.hpp"

namespace settings {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::vector<std::string> distinctNames(const std::vector<std::string>& names) {
  std::vector<std::string> distinct;
  for (const auto& name : names)
    if (!name.empty() && std::find(distinct.begin(), distinct.end(), name) == distinct.end())
      distinct.push_back(name);
  return distinct;
}

struct SettingsFile {
  SettingsTree tree;
  std::string path;
};

common::Result<SettingsFile> load(const std::filesystem::path& directory, std::string_view base) {
  logging::Debugf("***** Filename is {}", base);
  auto path = FindSettingsFile(directory, base);
  if (!path) return path.error();
  auto tree = ReadSettingsFile(*path);
  if (!tree) return tree.error();
  // Logged before the routing of the [shared] table applies, so that a misspelt key
  // reaches standard error whatever the file says.
  for (const std::string& key : unknownKeys(*tree))
    logging::Warningf("Unknown setting {} in {}: ignored", key, path->string());
  return SettingsFile{std::move(*tree), path->string()};
}

// The kind of a failure to read the first settings file.
const std::error_code& mainFileKind() {
  static const common::ErrorKinds kinds("settings");
  static const std::error_code kind(1, kinds);
  return kind;
}

}  // namespace

common::Result<LoadedSettings> ReadSettings(const std::vector<std::string>& names,
                                            const std::filesystem::path& directory) {
  const std::vector<std::string> files = distinctNames(names);
  if (files.empty()) {
    logging::Warningf("No config file given, running with empty settings!");
    return LoadedSettings{defaults(), {}};
  }

  auto first = load(directory, files.front());
  if (!first) return common::Error{first.error().message, mainFileKind()};
  SettingsTree merged = std::move(first->tree);
  std::string fileName = std::move(first->path);

  for (size_t i = 1; i < files.size(); ++i) {
    auto more = load(directory, files[i]);
    if (!more) return more.error();
    merged.MergeFrom(more->tree);
    fileName = std::move(more->path);
  }

  logging::NerinTrace(10, "All settings keys for the service: {}", join(merged.AllKeys(), ","));
  for (const Clamped& number : clampedNumbers(merged))
    logging::Warningf("Setting {} = {} is out of range ({} to {}): {} used", number.key, number.given,
                      number.range.min, number.range.max, number.used);
  return LoadedSettings{settingsFrom(merged), std::move(fileName)};
}

bool InMainSettingsFile(const common::Error& error) { return error.kind == mainFileKind(); }

}  // namespace settings

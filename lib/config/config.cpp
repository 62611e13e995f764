/*
 * Keeps one settings tree for the whole process behind a reader-writer lock. ReadSettings holds
 * the lock exclusively while it extends the file list, rebuilds the tree from every listed file
 * and hands the syslog settings on; the getters go through read, which holds it shared. Getters
 * called before the first ReadSettings see an empty tree.
 */
#include "config/config.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config/settings_tree.hpp"
#include "logging/logging.hpp"
#include "rsyslog/rsyslog.hpp"

namespace config {
namespace {

struct Store {
  std::shared_mutex m;
  std::vector<std::string> fileNames;
  std::optional<SettingsTree> tree;
  std::string configFileName;
};

// Built on first use, which C++ makes safe even when several threads arrive together.
Store& store() {
  static Store s;
  return s;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// Pairs the tree with the path it was found at, which ReadSettings keeps as the config file name.
common::Result<std::pair<SettingsTree, std::string>> load(std::string_view base) {
  auto path = FindSettingsFile(std::string(kSettingsDirectory), base);
  if (!path) return path.error();
  auto tree = ReadSettingsFile(*path);
  if (!tree) return tree.error();
  return std::pair{std::move(*tree), path->string()};
}

// Takes the tree as a parameter because its caller holds the write lock: the public getters would
// lock the same mutex again and deadlock.
rsyslog::SyslogSettings syslogSettings(const SettingsTree& tree) {
  return rsyslog::SyslogSettings{
      .Protocol = tree.GetString("shared.syslog_protocol"),
      .Address = tree.GetString("shared.syslog_address"),
      .AuditEventsToSyslog = tree.GetBool("shared.send_audit_events_to_syslog"),
      .EventsToStdout = tree.GetBool("shared.send_regular_events_to_stdout"),
      .EventsToSyslog = tree.GetBool("shared.send_regular_events_to_syslog"),
      .Format = tree.GetString("shared.audit_event_format"),
  };
}

// The kind of a failure to read the first settings file.
const std::error_code& mainFileKind() {
  // Must outlive and precede kind, which refers to it by address.
  static const common::ErrorKinds kinds("settings");
  static const std::error_code kind(1, kinds);
  return kind;
}

// Returns by value, so the result is complete before the lock is released. The callback must not
// call a public getter, as that would lock the mutex a second time on this thread.
template <class F>
auto read(F&& f) {
  std::shared_lock lock(store().m);
  static const SettingsTree empty;
  return f(store().tree ? *store().tree : empty);
}

}  // namespace

common::Result<void> ReadSettings(const std::vector<std::string>& names) {
  Store& s = store();
  std::unique_lock lock(s.m);
  // The list grows over calls: {"a", "b"} and then {"b", "c"} leaves a, b, c, and the second call
  // reads all three again. The first name ever added stays the main file.
  for (const auto& name : names)
    if (!name.empty() && !contains(s.fileNames, name)) s.fileNames.push_back(name);

  // Emptied before any reading, so when the first file fails the getters find no settings, not
  // those of an earlier call.
  s.tree.emplace();
  if (s.fileNames.empty()) {
    logging::Warningf("No config file given, running with empty settings!");
    return {};
  }

  logging::Debugf("***** Filename is {}", s.fileNames.front());
  auto first = load(s.fileNames.front());
  // Rebuilt with the same text to carry the kind that InMainSettingsFile looks for; later files
  // return their error as it is.
  if (!first) return common::Error{first.error().message, mainFileKind()};
  s.tree = std::move(first->first);
  s.configFileName = first->second;

  for (size_t i = 1; i < s.fileNames.size(); ++i) {
    logging::Debugf("***** Filename is {}", s.fileNames[i]);
    auto more = load(s.fileNames[i]);
    if (!more) return more.error();
    s.tree->MergeFrom(more->first);
    s.configFileName = more->second;
  }

  logging::NerinTrace(10, "All settings keys for the service: {}", join(s.tree->AllKeys(), ","));
  // Held under the write lock on purpose: getters wait until syslog routing is in place.
  rsyslog::Setup(syslogSettings(*s.tree));
  return {};
}

bool InMainSettingsFile(const common::Error& error) { return error.kind == mainFileKind(); }

std::string GetConfigFileName() {
  std::shared_lock lock(store().m);
  return store().configFileName;
}

std::string GetString(std::string_view key) {
  return read([&](const SettingsTree& t) { return t.GetString(key); });
}

bool GetBool(std::string_view key) {
  return read([&](const SettingsTree& t) { return t.GetBool(key); });
}

bool GetBoolWithDefault(std::string_view key, bool fallback) {
  // IsSet and GetBool run under one lock, so both see the same tree. The fallback covers only an
  // absent key.
  return read([&](const SettingsTree& t) { return t.IsSet(key) ? t.GetBool(key) : fallback; });
}

int64_t GetInt(std::string_view key) {
  return read([&](const SettingsTree& t) { return t.GetInt(key); });
}

int64_t GetIntWithDefault(std::string_view key, int64_t fallback) {
  return read([&](const SettingsTree& t) { return t.IsSet(key) ? t.GetInt(key) : fallback; });
}

std::vector<std::string> GetStringSlice(std::string_view key) {
  return read([&](const SettingsTree& t) { return t.GetStringSlice(key); });
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace config

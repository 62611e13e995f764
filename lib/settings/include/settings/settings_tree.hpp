#pragma once
// One parsed, merged set of settings: keys are lower-case dotted paths ("tls.insecure"),
// looked up without regard to case, and converted leniently on reading.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace settings {

class SettingsTree {
 public:
  // A leaf value as the file holds it; arrays keep their elements as texts.
  using Value = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

  // Parses TOML text; `source` names it in error messages.
  static common::Result<SettingsTree> ParseToml(std::string_view text, std::string_view source);

  // Keys of `other` replace equal keys; all other keys stay.
  void MergeFrom(const SettingsTree& other);

  // The key a name is looked up as: its lower-case form.
  static std::string KeyOf(std::string_view name);

  // All keys, lower-case, dotted, sorted.
  std::vector<std::string> AllKeys() const;
  bool IsSet(std::string_view key) const;

  // Lenient conversions; a missing or unconvertible value gives the zero value. A number
  // beyond int64_t reads as its nearer end.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;

 private:
  const Value* find(std::string_view key) const;
  std::map<std::string, Value> values_;
};

// Finds "<dir>/<base>.<ext>" trying the settings extensions in their fixed order.
// Fails when none exists, naming the base name and the directory searched.
common::Result<std::filesystem::path> FindSettingsFile(const std::filesystem::path& dir, std::string_view base);

// Reads and parses a settings file found by FindSettingsFile. Only TOML is understood; a
// file of another form fails with a message saying so rather than being misread. A path
// that is a directory, or a read that fails part-way, fails too: never read as empty or
// shorter.
common::Result<SettingsTree> ReadSettingsFile(const std::filesystem::path& file);

}  // namespace settings

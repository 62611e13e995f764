// The settings table of docs/configuration.md and the sample settings file against the table of keys.
// Both documents are written by hand, since they explain far more than the table holds;
// these checks keep them from drifting: a key added, removed or given another default in
// the table fails here until both documents say the same; so does a number's range.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <toml++/toml.h>

#include "settings/keys.hpp"

namespace settings {
namespace {

const std::filesystem::path kSourceDir = OLVANE_SOURCE_DIR;

std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string withoutBackticks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// How the documents write a default: "empty", "false", "16".
std::string defaultText(const Key& key) {
  switch (key.fallback.index()) {
    case 0: return std::get<0>(key.fallback).empty() ? "empty" : std::string(std::get<0>(key.fallback));
    case 1: return std::get<1>(key.fallback) ? "true" : "false";
    default: return std::to_string(std::get<2>(key.fallback));
  }
}

// How the documents write a number's range: "Range 0 to 1024"; empty for other keys.
std::string rangeText(const Key& key) {
  if (key.fallback.index() != 2) return "";
  return "Range " + std::to_string(key.range.min) + " to " + std::to_string(key.range.max);
}

struct ReadmeRow {
  std::string key;
  std::string fallback;
  std::string meaning;
};

// The rows of the table headed "| Key | Default | Meaning |".
std::vector<ReadmeRow> readmeSettingsTable() {
  const auto lines = readLines(kSourceDir / "docs" / "configuration.md");
  auto header = std::find(lines.begin(), lines.end(), "| Key | Default | Meaning |");
  EXPECT_NE(header, lines.end()) << "no settings table in docs/configuration.md";
  std::vector<ReadmeRow> rows;
  if (header == lines.end()) return rows;
  for (auto line = header + 2; line != lines.end() && line->starts_with("|"); ++line) {
    std::vector<std::string> cells;
    std::istringstream in(line->substr(1));
    for (std::string cell; std::getline(in, cell, '|');) cells.push_back(trimmed(cell));
    EXPECT_EQ(cells.size(), 3u) << *line;
    if (cells.size() == 3) rows.push_back({withoutBackticks(cells[0]), cells[1], withoutBackticks(cells[2])});
  }
  return rows;
}

TEST(Documents, ReadmeSettingsTableListsEveryKeyWithItsDefault) {
  const auto rows = readmeSettingsTable();
  std::vector<std::string> documented;
  for (const auto& row : rows) documented.push_back(row.key);
  std::vector<std::string> known;
  for (const Key& key : keys()) known.push_back(std::string(key.name));
  ASSERT_EQ(documented, known) << "the settings table of docs/configuration.md must list the keys of keys.cpp, in its order";

  for (size_t i = 0; i < rows.size(); ++i) {
    const Key& key = keys()[i];
    SCOPED_TRACE(key.name);
    EXPECT_TRUE(rows[i].fallback.starts_with(defaultText(key))) << "documented default: " << rows[i].fallback;
    EXPECT_TRUE(rows[i].meaning.starts_with(key.description)) << "documented meaning: " << rows[i].meaning;
    EXPECT_NE(rows[i].meaning.find(rangeText(key)), std::string::npos)
        << "documented meaning lacks \"" << rangeText(key) << "\": " << rows[i].meaning;
  }
}

std::string regexEscaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The comment block above the assignment on line `line` (1-based), skipping the other
// assignments of its group.
std::string commentAbove(const std::vector<std::string>& lines, size_t line) {
  size_t i = line - 1;
  while (i > 0 && !lines[i - 1].empty() && !lines[i - 1].starts_with("#")) --i;
  std::string comment;
  for (; i > 0 && lines[i - 1].starts_with("#"); --i) comment = lines[i - 1].substr(1) + "\n" + comment;
  return comment;
}

void collectAssignments(const toml::table& table, const std::string& prefix, std::map<std::string, size_t>& out) {
  for (const auto& [name, node] : table) {
    const std::string key = prefix + std::string(name.str());
    if (const auto* sub = node.as_table())
      collectAssignments(*sub, key + ".", out);
    else
      out[SettingsTree::KeyOf(key)] = node.source().begin.line;
  }
}

TEST(Documents, SampleFileAssignsEveryKeyAndStatesItsDefault) {
  const std::filesystem::path sample = kSourceDir / "packaging/web-proxy-config.toml";
  toml::table parsed;
  try {
    parsed = toml::parse_file(sample.string());
  } catch (const toml::parse_error& error) {
    FAIL() << error.description();
  }
  std::map<std::string, size_t> assignments;
  collectAssignments(parsed, "", assignments);
  const auto lines = readLines(sample);

  for (const Key& key : keys()) {
    SCOPED_TRACE(key.name);
    auto found = assignments.find(SettingsTree::KeyOf(key.name));
    if (found == assignments.end()) {
      ADD_FAILURE() << "not in the sample file";
      continue;
    }
    const std::string comment = commentAbove(lines, found->second);
    const auto absent = comment.find("Absent:");
    ASSERT_NE(absent, std::string::npos) << "no \"Absent:\" in the comment above it:\n" << comment;
    // Delimited by anything but a word character: a default may begin with "/".
    const std::regex fallback("(^|\\W)" + regexEscaped(defaultText(key)) + "(\\W|$)");
    EXPECT_TRUE(std::regex_search(comment.substr(absent), fallback))
        << "the comment does not give the default " << defaultText(key) << ":\n" << comment;
    EXPECT_NE(comment.find(rangeText(key)), std::string::npos)
        << "the comment does not give \"" << rangeText(key) << "\":\n" << comment;
    assignments.erase(found);
  }
  for (const auto& [name, line] : assignments) ADD_FAILURE() << "line " << line << ": " << name << " is no known key";
}

}  // namespace
}  // namespace settings

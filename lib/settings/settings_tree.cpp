/*
 * Finds a settings file, reads it whole, parses it as TOML and flattens the nested tables into one
 * sorted map from lower-case dotted paths to leaf values. Trees can then be merged key by key, and
 * the getters convert a stored value to the type asked for only when it is read. Failures to find,
 * read or parse come back as an error result, whereas a getter never reports one: it returns the
 * zero value, so a caller that must tell absent from zero asks IsSet first.
 */
#include "settings/settings_tree.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "common/bool_text.hpp"

namespace settings {
namespace {

// The order is a precedence: with both settings.json and settings.toml in the directory, the JSON
// file is the one found, and ReadSettingsFile then refuses it.
constexpr std::string_view kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string formatFloat(double d) {
  // Shortest text that reads back as the same number, without exponent for usual values.
  std::string s = fmt::format("{}", d);
  return s;
}

std::string scalarText(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto f = node.as_floating_point()) return formatFloat(f->get());
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  std::ostringstream out;
  if (auto d = node.as_date()) out << *d;
  else if (auto t = node.as_time()) out << *t;
  else if (auto dt = node.as_date_time()) out << *dt;
  return out.str();
}

// Adds a dot per level, so insecure under [tls] is stored as "tls.insecure". A table leaves no key
// of its own, so an empty one vanishes, while an empty array still counts as set. Keys that differ
// only in case share one path, and the one visited last wins. Tables or arrays inside an array
// become empty texts.
void flatten(const toml::table& table, const std::string& prefix, std::map<std::string, SettingsTree::Value>& out) {
  for (const auto& [k, node] : table) {
    std::string key = prefix + lower(k.str());
    if (auto sub = node.as_table()) {
      flatten(*sub, key + ".", out);
    } else if (auto arr = node.as_array()) {
      std::vector<std::string> items;
      for (const auto& item : *arr) items.push_back(scalarText(item));
      out[key] = std::move(items);
    } else if (auto s = node.as_string()) {
      out[key] = s->get();
    } else if (auto i = node.as_integer()) {
      out[key] = i->get();
    } else if (auto f = node.as_floating_point()) {
      out[key] = f->get();
    } else if (auto b = node.as_boolean()) {
      out[key] = b->get();
    } else {
      out[key] = scalarText(node);
    }
  }
}


// The whole part of `d`, held to the ends of int64_t (a plain conversion of a value beyond
// them is undefined); not a number reads as 0.
int64_t saturatingInt(double d) {
  // Two to the 63rd is exact as a double, while INT64_MAX is not and would round up to it; hence
  // >= at the top. The negative bound itself fits int64_t, so only values below it are held.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kTwoTo63) return INT64_MAX;
  if (d < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// A signed integer with an optional base prefix (0x, 0o, 0b, leading 0) and "_" digit
// separators; a trailing ".0..." is dropped first so "16.0" reads as 16.
std::optional<int64_t> parseIntText(std::string_view s) {
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    // Only zeros may follow the dot: "16.0" and "16." go on as "16", while "16.5" is rejected
    // rather than rounded.
    if (s.find_first_not_of('0', dot + 1) != std::string_view::npos) return std::nullopt;
    s = s.substr(0, dot);
  }
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. Otherwise a leading zero selects the base: "0x1F" is 31, "010" is 8,
  // and "08" is rejected below because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (char c : s)
    if (c != '_') digits.push_back(c);
  // strtoull accepts a sign of its own, so a second one, as in "--5", has to be stopped here.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive. The subtraction is done unsigned,
    // because negating that last magnitude as int64_t would overflow.
    if (magnitude > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The whole file, or the error that cut the reading short: a directory or a read that
// fails part-way is an error, never an empty or shorter text.
common::Result<std::string> readWholeFile(const std::filesystem::path& file) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return common::fail("open {}: {}", file.string(), std::strerror(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    // Opening a directory read-only can succeed; it is this read that then fails and reports it.
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail("read {}: {}", file.string(), std::strerror(errno));
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

common::Result<SettingsTree> SettingsTree::ParseToml(std::string_view text, std::string_view source) {
  toml::table parsed;
  try {
    parsed = toml::parse(text, source);
  } catch (const toml::parse_error& err) {
    return common::fail("While parsing config: {} ({}, line {}, column {})", err.description(), source,
                        err.source().begin.line, err.source().begin.column);
  }
  SettingsTree tree;
  flatten(parsed, "", tree.values_);
  return tree;
}

void SettingsTree::MergeFrom(const SettingsTree& other) {
  // A value is replaced whole: an array from `other` takes the place of the old one and is not
  // appended to it.
  for (const auto& [k, v] : other.values_) values_[k] = v;
}

std::vector<std::string> SettingsTree::AllKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

std::string SettingsTree::KeyOf(std::string_view name) { return lower(name); }

const SettingsTree::Value* SettingsTree::find(std::string_view key) const {
  auto it = values_.find(KeyOf(key));
  return it == values_.end() ? nullptr : &it->second;
}

bool SettingsTree::IsSet(std::string_view key) const { return find(key) != nullptr; }

std::string SettingsTree::GetString(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return "";
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(v)) return formatFloat(*d);
  if (auto b = std::get_if<bool>(v)) return *b ? "true" : "false";
  return "";
}

bool SettingsTree::GetBool(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return false;
  if (auto b = std::get_if<bool>(v)) return *b;
  if (auto s = std::get_if<std::string>(v)) return common::ParseBoolText(*s).value_or(false);
  if (auto i = std::get_if<int64_t>(v)) return *i != 0;
  if (auto d = std::get_if<double>(v)) return *d != 0;
  return false;
}

int64_t SettingsTree::GetInt(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return 0;
  if (auto i = std::get_if<int64_t>(v)) return *i;
  // Text and floating-point values differ here: the text "16.9" is no integer and gives 0, while
  // the number 16.9 is cut to 16.
  if (auto s = std::get_if<std::string>(v)) return parseIntText(*s).value_or(0);
  if (auto d = std::get_if<double>(v)) return saturatingInt(*d);
  if (auto b = std::get_if<bool>(v)) return *b ? 1 : 0;
  return 0;
}

std::vector<std::string> SettingsTree::GetStringSlice(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return {};
  // An array is returned as stored. Text is split at whitespace only, so "a,b c" gives "a,b" and
  // "c"; numbers and bools give an empty list.
  if (auto list = std::get_if<std::vector<std::string>>(v)) return *list;
  if (auto s = std::get_if<std::string>(v)) {
    // A text value is split at blanks.
    std::vector<std::string> words;
    std::istringstream in(*s);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return {};
}

common::Result<std::filesystem::path> FindSettingsFile(const std::filesystem::path& dir, std::string_view base) {
  for (std::string_view ext : kExtensions) {
    std::filesystem::path candidate = dir / fmt::format("{}.{}", base, ext);
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as absent instead of
    // throwing, and the search goes on.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return common::fail("Config File \"{}\" Not Found in \"[{}]\"", base, dir.string());
}

common::Result<SettingsTree> ReadSettingsFile(const std::filesystem::path& file) {
  if (file.extension() != ".toml")
    return common::fail("Unsupported Config Type \"{}\" of {}: only TOML settings files are supported",
                        file.extension().string().substr(1), file.string());
  auto text = readWholeFile(file);
  if (!text) return text.error();
  return SettingsTree::ParseToml(*text, file.string());
}

}  // namespace settings

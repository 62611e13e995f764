#pragma once
// The one table of settings keys (keys.cpp): per key its name, its type (given by the
// field it fills), the value used when the key is absent and a one-line description.
// Adding a setting is one row there and its field in settings.hpp; the settings tests
// fail until the settings table of docs/configuration.md and the sample file describe it too.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "settings/settings.hpp"
#include "settings/settings_tree.hpp"

namespace settings {

// The field of Settings that a key fills.
template <class T>
using FieldOf = T& (*)(Settings&);

// A field of Settings itself, and a field of one of its tables.
template <auto Member>
constexpr auto& at(Settings& s) {
  return s.*Member;
}
template <auto Table, auto Member>
constexpr auto& in(Settings& s) {
  return (s.*Table).*Member;
}

// A default must be of the field's own kind: a text for a text, true or false for a
// switch, a whole number for a number (no silent conversion between them).
template <class T, class D>
concept FallbackFor = (std::same_as<T, std::string> && std::convertible_to<D, std::string_view> &&
                       !std::is_arithmetic_v<D>) ||
                      (std::same_as<T, bool> && std::same_as<D, bool>) ||
                      (std::same_as<T, std::int64_t> && std::integral<D> && !std::same_as<D, bool>);

// The values a number may take; one outside is clamped to the nearer end, with a warning.
// Every number has one: durations built from it must not overflow, counts must stay sane.
struct Range {
  std::int64_t min;
  std::int64_t max;
};

struct Key {
  using Field = std::variant<FieldOf<std::string>, FieldOf<bool>, FieldOf<std::int64_t>>;
  // Same alternative order as Field.
  using Fallback = std::variant<std::string_view, bool, std::int64_t>;

  // A text or a switch.
  template <class T, class D>
    requires FallbackFor<T, D> && (!std::same_as<T, std::int64_t>)
  consteval Key(std::string_view name, FieldOf<T> field, D fallback, std::string_view description)
      : name(name),
        field(field),
        fallback(std::in_place_index<kindIndex<T>()>, fallback),
        description(description) {}

  // A number, with its range.
  template <class D>
    requires FallbackFor<std::int64_t, D>
  consteval Key(std::string_view name, FieldOf<std::int64_t> field, D fallback, Range range,
                std::string_view description)
      : name(name),
        field(field),
        fallback(std::in_place_index<2>, fallback),
        range(range),
        description(description) {
    if (range.min > range.max || fallback < range.min || fallback > range.max)
      throw "a number's default must lie inside its range";  // stops the build
  }

  template <class T>
  static constexpr std::size_t kindIndex() {
    return std::same_as<T, std::string> ? 0 : std::same_as<T, bool> ? 1 : 2;
  }

  std::string_view name;  // as documented: dotted below a table ("tls.insecure"), any case
  Field field;
  Fallback fallback;
  Range range{};  // numbers only
  std::string_view description;
};

// A number of the file outside its key's range, and the value used instead.
struct Clamped {
  std::string_view key;
  std::string given;  // as the file wrote it
  std::int64_t used;
  Range range;
};

// Every key the daemon knows, in the order the documents list them.
std::span<const Key> keys();

// The typed value of a parsed file: each key's value read leniently when present (a value
// that cannot be read as the field's type counts as empty, false or 0; a number outside its
// range counts as the nearer end of it), else its default.
Settings settingsFrom(const SettingsTree& tree);

// The numbers settingsFrom clamps to their ranges, in table order.
std::vector<Clamped> clampedNumbers(const SettingsTree& tree);

// Every field at its default.
Settings defaults();

// The keys of `tree` (lower case, dotted) that the table does not know, sorted.
std::vector<std::string> unknownKeys(const SettingsTree& tree);

}  // namespace settings

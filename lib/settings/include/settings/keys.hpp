#pragma once
// The one table of settings keys (keys.cpp): per key its name, its type (given by the
// field it fills), the value used when the key is absent and a one-line description.
// Adding a setting is one row there and its field in settings.hpp; the settings tests
// fail until the README's settings table and the sample file describe it too.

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

struct Key {
  using Field = std::variant<FieldOf<std::string>, FieldOf<bool>, FieldOf<std::int64_t>>;
  // Same alternative order as Field.
  using Fallback = std::variant<std::string_view, bool, std::int64_t>;

  template <class T, class D>
    requires FallbackFor<T, D>
  consteval Key(std::string_view name, FieldOf<T> field, D fallback, std::string_view description)
      : name(name),
        field(field),
        fallback(std::in_place_index<kindIndex<T>()>, fallback),
        description(description) {}

  template <class T>
  static constexpr std::size_t kindIndex() {
    return std::same_as<T, std::string> ? 0 : std::same_as<T, bool> ? 1 : 2;
  }

  std::string_view name;  // as documented: dotted below a table ("tls.insecure"), any case
  Field field;
  Fallback fallback;
  std::string_view description;
};

// Every key the daemon knows, in the order the documents list them.
std::span<const Key> keys();

// The typed value of a parsed file: each key's value read leniently when present (a value
// that cannot be read as the field's type counts as empty, false or 0), else its default.
Settings settingsFrom(const SettingsTree& tree);

// Every field at its default.
Settings defaults();

// The keys of `tree` (lower case, dotted) that the table does not know, sorted.
std::vector<std::string> unknownKeys(const SettingsTree& tree);

}  // namespace settings

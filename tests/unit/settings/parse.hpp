#pragma once
// Parses TOML text of a test case; a parse failure fails the test and gives an empty tree.

#include <gtest/gtest.h>

#include "settings/settings_tree.hpp"

namespace settings::test {

inline SettingsTree parse(std::string_view toml) {
  auto tree = SettingsTree::ParseToml(toml, "test.toml");
  EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error().message);
  return tree.ok() ? *tree : SettingsTree{};
}

}  // namespace settings::test

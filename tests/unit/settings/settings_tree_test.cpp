/*
 * Pins down how a SettingsTree stores, converts and merges TOML values, and how a settings file is
 * found and read. Most tests parse a short text and query the tree through its typed getters,
 * which turn unreadable or absent values into zero, false or empty text; IsSet is what tells those
 * two apart. The file tests write real files into a temporary directory, where FindSettingsFile
 * picks a path and ReadSettingsFile then accepts or refuses its format.
 */
#include "settings/settings_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "parse.hpp"

namespace settings {
namespace {

using test::parse;

// Shared by the tests on keys, conversion and presence. Several values are of another type than
// the getter asks for, such as the number in quotes and the flag given as 1, so changing a value
// here can change what those tests prove.
const char* kSettings = R"(
API_CA_CRT = "pem"
max_instances = 0
lb_cookie_refresh_interval = "soon"
ws_keepalive_interval_sec = "30"
hex_count = "0x10"
enable_ha_mode = "true"
olvane_rdp_proxy_enabled = 1
ratio = 2.5
known_lb_cookies = "A,B"
list = ["x", 2, true]
words = "a b  c"
[TLS]
Insecure = true
[shared]
syslog_protocol = "udp"
)";

TEST(SettingsTree, KeysAreLowerCaseDottedAndMatchedWithoutCase) {
  SettingsTree tree = parse(kSettings);
  EXPECT_EQ(tree.GetString("api_ca_crt"), "pem");
  EXPECT_EQ(tree.GetString("API_CA_CRT"), "pem");
  EXPECT_TRUE(tree.GetBool("tls.insecure"));
  EXPECT_TRUE(tree.GetBool("TLS.INSECURE"));
  // The order of AllKeys is left open here; the search just needs the lower-case dotted form,
  // although the text spells the table TLS and the key Insecure.
  auto keys = tree.AllKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "tls.insecure"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "shared.syslog_protocol"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "api_ca_crt"), keys.end());
}

TEST(SettingsTree, LenientConversion) {
  SettingsTree tree = parse(kSettings);
  struct IntCase { const char* key; int64_t expected; };
  // A text that is no number gives 0, the same as an absent key. Numeric text is converted,
  // hexadecimal included ("0x10" is 16), and 2.5 loses its fraction. The text "true" reads as true
  // through GetBool but as 0 here.
  for (auto [key, expected] : {IntCase{"max_instances", 0}, IntCase{"lb_cookie_refresh_interval", 0},
                               IntCase{"ws_keepalive_interval_sec", 30}, IntCase{"hex_count", 16},
                               IntCase{"ratio", 2}, IntCase{"enable_ha_mode", 0}, IntCase{"absent", 0}})
    EXPECT_EQ(tree.GetInt(key), expected) << key;

  struct BoolCase { const char* key; bool expected; };
  for (auto [key, expected] : {BoolCase{"enable_ha_mode", true}, BoolCase{"olvane_rdp_proxy_enabled", true},
                               BoolCase{"api_ca_crt", false}, BoolCase{"absent", false}})
    EXPECT_EQ(tree.GetBool(key), expected) << key;

  // Scalars convert back to text, and a list does so element by element. A plain string read as a
  // list is split at blanks, where the double blank in "a b  c" yields no empty element.
  EXPECT_EQ(tree.GetString("max_instances"), "0");
  EXPECT_EQ(tree.GetString("tls.insecure"), "true");
  EXPECT_EQ(tree.GetString("ratio"), "2.5");
  EXPECT_EQ(tree.GetString("absent"), "");
  EXPECT_EQ(tree.GetStringSlice("list"), (std::vector<std::string>{"x", "2", "true"}));
  EXPECT_EQ(tree.GetStringSlice("words"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SettingsTree, PresenceDecidesDefaults) {
  SettingsTree tree = parse(kSettings);
  EXPECT_TRUE(tree.IsSet("max_instances"));  // present as 0: the default must not apply
  // The value "soon" reads as 0 but still counts as set, so a caller must not put the default in
  // its place.
  EXPECT_TRUE(tree.IsSet("lb_cookie_refresh_interval"));
  EXPECT_FALSE(tree.IsSet("tls.trust_anchors_file"));
}

TEST(SettingsTree, MergeReplacesEqualKeysOnly) {
  SettingsTree base = parse("a = 1\n[t]\nb = \"x\"\n");
  // The merge works key by key, not table by table: A replaces a because case is ignored, and t.b
  // survives although the incoming text has its own [t] table.
  base.MergeFrom(parse("A = 2\n[t]\nc = true\n"));
  EXPECT_EQ(base.GetInt("a"), 2);
  EXPECT_EQ(base.GetString("t.b"), "x");
  EXPECT_TRUE(base.GetBool("t.c"));
}

TEST(SettingsTree, UnparsableTextFails) {
  auto tree = SettingsTree::ParseToml("a = = 1", "bad.toml");
  ASSERT_FALSE(tree.ok());
  // The second argument of ParseToml must show up in the message, so that a reader learns which
  // file is broken.
  EXPECT_NE(tree.error().message.find("bad.toml"), std::string::npos);
}

class SettingsFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test searches for it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

TEST_F(SettingsFiles, SearchOrderAndFormats) {
  auto missing = FindSettingsFile(dir_, "web-proxy-config");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("\"web-proxy-config\" Not Found"), std::string::npos);

  // The YAML file is written first, so finding the TOML file shows that the choice follows the
  // extension and not the order of creation.
  write("web-proxy-config.yaml", "a: 1\n");
  write("web-proxy-config.toml", "a = 1\n");
  auto found = FindSettingsFile(dir_, "web-proxy-config");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->filename(), "web-proxy-config.toml");
  auto tree = ReadSettingsFile(*found);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->GetInt("a"), 1);

  // A JSON file comes first in the search order; it must be refused, never misread as TOML.
  write("web-proxy-config.json", "{\"a\": 2}");
  // FindSettingsFile goes by name alone and returns the JSON file ahead of the usable TOML one;
  // the refusal comes from ReadSettingsFile, with no fallback to the next candidate.
  found = FindSettingsFile(dir_, "web-proxy-config");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->filename(), "web-proxy-config.json");
  auto refused = ReadSettingsFile(*found);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("only TOML"), std::string::npos);
}

}  // namespace
}  // namespace settings

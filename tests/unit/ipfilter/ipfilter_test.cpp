/*
 * Table tests of ParseTargetBlacklist, which turns a comma-separated list of addresses and CIDR
 * blocks into entries, or into an error for the whole list. The first table checks how many
 * entries come back, the second the exact error message.
 */
#include "ipfilter/ipfilter.hpp"

#include <gtest/gtest.h>

namespace ipfilter {
namespace {

TEST(TargetBlacklist, AcceptsAddressesAndBlocks) {
  const struct {
    const char* list;
    size_t entries;
  } cases[] = {
      {"", 0},
      {"192.0.2.7", 1},
      {"10.0.0.0/8, 192.0.2.7", 2},
      {" 10.0.0.0/8 ,\t192.0.2.7 ", 2},
      {"2001:db8::1,2001:db8::/32,::ffff:192.0.2.1,::", 4},
      {"0.0.0.0/0,10.1.2.3/32,10.1.2.3/8,::/0,::1/128", 5},
  };
  for (const auto& c : cases) {
    auto got = ParseTargetBlacklist(c.list);
    ASSERT_TRUE(got.ok()) << '"' << c.list << "\": " << got.error().message;
    EXPECT_EQ(got->size(), c.entries) << c.list;
  }
}

// A piece with a slash fails as a CIDR address, one without as an IP address. Blanks around a
// piece are trimmed first, so " " leaves nothing after the colon, while a blank inside a piece
// stays in the message. A trailing comma makes an empty last piece, which fails too.
TEST(TargetBlacklist, FailsOnTheFirstBadPieceNamingIt) {
  const struct {
    const char* list;
    const char* error;
  } cases[] = {
      {"10.0.0.0/8,", "invalid IP address: "},
      {"10.0.0.0/8,,192.0.2.7", "invalid IP address: "},
      {" ", "invalid IP address: "},
      {"192.0.2.7, example.com, bad", "invalid IP address: example.com"},
      {"192.0.2.256", "invalid IP address: 192.0.2.256"},
      {"010.0.0.1", "invalid IP address: 010.0.0.1"},
      {"fe80::1%1", "invalid IP address: fe80::1%1"},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"2001:db8::/129", "invalid CIDR address: 2001:db8::/129"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"10.0.0.0/+8", "invalid CIDR address: 10.0.0.0/+8"},
      {"10.0.0.0/ 8", "invalid CIDR address: 10.0.0.0/ 8"},
      {"10.0.0.0/8/8", "invalid CIDR address: 10.0.0.0/8/8"},
      {"/8", "invalid CIDR address: /8"},
      {"10.0.0.0 8", "invalid IP address: 10.0.0.0 8"},
  };
  for (const auto& c : cases) {
    auto got = ParseTargetBlacklist(c.list);
    ASSERT_FALSE(got.ok()) << '"' << c.list << '"';
    EXPECT_EQ(got.error().message, c.error) << '"' << c.list << '"';
  }
}

}  // namespace
}  // namespace ipfilter

#include "evaluation/escaping.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "evaluation/content_kinds.hpp"

namespace evaluation {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(QueryEscape, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::vector<EscapeCase> cases = {
      {"Az09-_.~", "Az09-_.~"},
      {"a b", "a+b"},
      {"&=+%/?", "%26%3D%2B%25%2F%3F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.input), c.expected) << c.input;
}

TEST(JsonEscape, WritesTheInsideOfAJsonString) {
  const std::vector<EscapeCase> cases = {
      {"plain text", "plain text"},
      {"\"\\", "\\\"\\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x1f\b\f", 5), "\\u0000\\u0001\\u001f\\u0008\\u000c"},
      {"<>&", "\\u003c\\u003e\\u0026"},
      {"\x7f'", "\x7f'"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays as it is
      // Invalid: stray continuation, lone lead byte, truncated sequence (one per byte),
      // overlong "/", UTF-16 surrogate, beyond U+10FFFF.
      {"a\x80z", "a\\ufffdz"},
      {"\xc3", "\\ufffd"},
      {"\xe2\x82z", "\\ufffd\\ufffdz"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.input), c.expected) << c.input;
}

TEST(XmlEscapeChars, ReplacesThePredefinedEntities) {
  const std::vector<EscapeCase> cases = {
      {"", ""},
      {"a&b", "a&amp;b"},
      {"<\"'>", "&lt;&quot;&apos;&gt;"},
      {"&lt;", "&amp;lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscapeChars(c.input), c.expected) << c.input;
}

TEST(ContentKinds, ChooseTheEscapingByContentTypePrefix) {
  const std::string password = "a b&";
  const auto escaped = [&](std::string_view contentType) -> std::optional<std::string> {
    const ContentKind* kind = contentKindOf(contentType);
    if (kind == nullptr) return std::nullopt;
    return std::string(kind->escape(password).view());
  };
  EXPECT_EQ(escaped("application/x-www-form-urlencoded; charset=UTF-8"), "a+b%26");
  EXPECT_EQ(escaped("multipart/form-data; boundary=x"), "a b&");
  EXPECT_EQ(escaped("application/json"), "a b\\u0026");
  EXPECT_EQ(escaped("text/xml"), "a b&amp;");
  EXPECT_EQ(escaped("application/xml"), "a b&amp;");
  EXPECT_EQ(escaped("text/plain"), std::nullopt);
}

}  // namespace
}  // namespace evaluation

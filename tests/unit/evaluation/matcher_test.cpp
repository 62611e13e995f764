#include "evaluation/matcher.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "evaluation/xml_table.hpp"

#include "test_values.hpp"

namespace evaluation {
namespace {

using test_values::kPlaceholder;

struct MatchCase {
  const char* name;
  std::string contentType;
  std::string body;
  std::string property;
  bool matches;
  std::string recognisedType = "";  // the content type the body is read as, when it is not the one given
};

void expectCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    const ContentKind* kind = matchPlaceholder(c.contentType, c.body, c.property, kPlaceholder);
    EXPECT_EQ(kind != nullptr, c.matches) << c.name;
    if (kind != nullptr) {
      EXPECT_EQ(kind, contentKindOf(c.recognisedType.empty() ? c.contentType : c.recognisedType)) << c.name;
    }
  }
}

TEST(Matcher, FormBodies) {
  const std::string form = "application/x-www-form-urlencoded";
  expectCases({
      {"pair among others", form, "user=bob&password=PH7q2x&remember=1", "password", true},
      {"property with a blank", form, "user=bob&pass+word=PH7q2x", "pass word", true},
      {"placeholder in another field", form, "user=bob&secret=PH7q2x", "password", false},
      {"charset parameter", form + "; charset=UTF-8", "password=PH7q2x", "password", true},
  });
}

TEST(Matcher, MultipartBodies) {
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nPH7q2x\r\n--XyZ--\r\n";
  const std::string otherPart = "--XyZ\r\nContent-Disposition: form-data; name=\"secret\"\r\n\r\nPH7q2x\r\n--XyZ--\r\n";
  expectCases({
      {"quoted property name and placeholder", multipart, part, "password", true},
      {"placeholder without the quoted property name", multipart, otherPart, "password", false},
  });
}

TEST(Matcher, JsonBodies) {
  const std::string json = "application/json";
  expectCases({
      {"top level", json, R"({"user":"bob","password":"PH7q2x"})", "password", true},
      {"three tables deep", json, R"({"a":{"b":{"c":{"password":"PH7q2x"}}}})", "password", true},
      {"four tables deep", json, R"({"a":{"b":{"c":{"d":{"password":"PH7q2x"}}}}})", "password", false},
      {"list-table alternation, first table", json, R"({"l":[{"password":"PH7q2x"}]})", "password", true},
      {"list-table alternation, second table", json, R"({"l":[{"m":[{"password":"PH7q2x"}]}]})", "password", true},
      {"list-table alternation, third table", json, R"({"l":[{"m":[{"n":[{"password":"PH7q2x"}]}]}]})", "password",
       false},
      {"text list under the property", json, R"({"password":["x","PH7q2x"]})", "password", true},
      {"placeholder under another key", json, R"({"password":"x","other":"PH7q2x"})", "password", false},
      {"property compared case-sensitively", json, R"({"Password":"PH7q2x"})", "password", false},
      {"deeply nested elsewhere", json,
       R"({"password":"PH7q2x","x":)" + std::string(100, '[') + std::string(100, ']') + "}", "password", true},
      {"top level is a list", json, R"([{"password":"PH7q2x"}])", "password", false},
      {"undecodable", json, R"({"password":"PH7q2x")", "password", false},
      {"charset parameter", json + "; charset=utf-8", R"({"password":"PH7q2x"})", "password", true},
      {"capital letters are not JSON", "Application/JSON", R"({"password":"PH7q2x"})", "password", false},
      {"lone surrogate escape elsewhere", json, R"({"note":"\ud800","password":"PH7q2x"})", "password", true},
      {"invalid UTF-8 elsewhere", json, "{\"note\":\"\xFF\xC3\",\"password\":\"PH7q2x\"}", "password", true},
  });
}

TEST(Matcher, XmlBodies) {
  expectCases({
      {"element text", "application/xml", "<login><password>PH7q2x</password></login>", "password", true},
      {"text trimmed of line breaks and indentation", "text/xml",
       "<login>\n  <password>\n\t  PH7q2x\r\n  </password>\n</login>", "password", true},
      {"element with an attribute keeps its text under #text", "application/xml",
       "<login><password type=\"t\">PH7q2x</password></login>", "password", false},
      {"repeated elements form a list", "application/xml",
       "<login><password>x</password><password>PH7q2x</password></login>", "password", true},
      {"attribute named like the property", "application/xml", "<login password=\"PH7q2x\"/>", "password", false},
      {"three tables deep", "application/xml", "<r><a><b><password>PH7q2x</password></b></a></r>", "password", true},
      {"four tables deep", "application/xml", "<r><a><b><c><password>PH7q2x</password></c></b></a></r>", "password",
       false},
      {"list element at level two", "application/xml", "<r><e><password>PH7q2x</password></e><e/></r>", "password",
       true},
      {"list element at level three", "application/xml", "<r><a><e><password>PH7q2x</password></e><e/></a></r>",
       "password", false},
      {"malformed", "application/xml", "<login><password>PH7q2x</login>", "password", false},
  });
}

TEST(Matcher, BodiesWithoutContentType) {
  expectCases({
      {"JSON object", "", R"({"password":"PH7q2x"})", "password", true, "application/json"},
      {"XML", "", "<login><password>PH7q2x</password></login>", "password", true, "application/xml"},
      {"XML after a blank", "", " <login><password>PH7q2x</password></login>", "password", false},
      {"form", "", "password=PH7q2x", "password", false},
  });
}

TEST(Matcher, WithoutPasswordPropertyAcceptsAnyRecognisedBody) {
  expectCases({
      {"form", "application/x-www-form-urlencoded", "anything", "", true},
      {"malformed XML is not read", "application/xml", "<unclosed", "", true},
      {"undecodable JSON is still refused", "application/json", "{", "", false},
      {"unsupported content type", "text/plain", "PH7q2x", "", false},
  });
}

TEST(XmlTable, ReadsAnElementTreeAsTables) {
  const auto table = readXmlTable(
      "<?xml version=\"1.0\"?><!-- c --><r a=\"1\"><x>1</x><x>2</x><y> t&amp;u </y><z/>"
      "<w k=\"v\"/><![CDATA[ cd ]]>tail</r>");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(boost::json::value(*table),
            boost::json::parse(
                R"({"r":{"-a":"1","x":["1","2"],"y":"t&u","z":"","w":{"-k":"v"},"#text":"cd tail"}})"))
      << boost::json::serialize(*table);
}

}  // namespace
}  // namespace evaluation

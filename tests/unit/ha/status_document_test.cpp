#include "ha/status_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ha {
namespace {

using Details = std::vector<std::map<std::string, std::string>>;

// A JSON null reads as the key's empty value; any other wrong type still spoils the document.
TEST(StatusDocument, NullReadsAsTheEmptyValue) {
  struct Case {
    std::string body;
    std::optional<Details> details;  // none: the document is refused
    std::string appID = "A";
  };
  const Case cases[] = {
      {R"({"app_id":"A","status_details":null})", Details{}},
      {R"({"app_id":"A","status_details":[null]})", Details{{}}},
      {R"({"app_id":"A","status_details":[{"component":null,"state":"up"}]})",
       Details{{{"component", ""}, {"state", "up"}}}},
      {R"({"app_id":null,"version":null,"status":null,"status_message":null})", Details{}, ""},
      {R"({"app_id":"A","status_details":{}})", std::nullopt},
      {R"({"app_id":"A","status_details":[1]})", std::nullopt},
      {R"({"app_id":"A","status_details":[{"state":false}]})", std::nullopt},
      {R"({"app_id":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto data = decodeStatusDocument(c.body);
    if (!c.details) {
      EXPECT_FALSE(data) << c.body;
      continue;
    }
    ASSERT_TRUE(data) << c.body << ": " << data.error().message;
    EXPECT_EQ(data->StatusDetails, *c.details) << c.body;
    EXPECT_EQ(data->AppID, c.appID) << c.body;
    EXPECT_EQ(data->Version + data->Status + data->StatusMessage, "") << c.body;
  }
}

}  // namespace
}  // namespace ha

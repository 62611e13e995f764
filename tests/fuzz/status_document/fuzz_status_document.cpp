// The HA status document decoder over arbitrary bodies. A document that decoded, written
// out again with only the keys the decoder knows, must decode to the same data: unknown
// keys and key order change nothing, and nothing is lost or altered on the way in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "ha/status_document.hpp"

namespace {

namespace json = boost::json;

bool same(const ha::Data& a, const ha::Data& b) {
  return a.Version == b.Version && a.Status == b.Status && a.StatusMessage == b.StatusMessage &&
         a.StatusDetails == b.StatusDetails && a.AppID == b.AppID;
}

json::object written(const ha::Data& data) {
  json::array details;
  for (const auto& detail : data.StatusDetails) {
    json::object entry;
    for (const auto& [key, value] : detail) entry[key] = value;
    details.push_back(std::move(entry));
  }
  return json::object{{"version", data.Version},
                      {"status", data.Status},
                      {"status_message", data.StatusMessage},
                      {"status_details", std::move(details)},
                      {"app_id", data.AppID}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = ha::decodeStatusDocument(body);
  if (!decoded) return 0;
  auto again = ha::decodeStatusDocument(json::serialize(written(*decoded)));
  if (!again || !same(*again, *decoded)) std::abort();
  return 0;
}

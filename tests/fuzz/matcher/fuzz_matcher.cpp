// Drives the placeholder matcher with arbitrary bodies of every content type it reads,
// and checks that a JSON-escaped password always forms a valid JSON string.
//
// Input: one byte choosing the content type, the password property, a NUL, the
// placeholder, a NUL, then the body.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "evaluation/escaping.hpp"
#include "evaluation/matcher.hpp"
#include "logging/logging.hpp"

namespace {

constexpr std::array<std::string_view, 6> kContentTypes = {
    "application/x-www-form-urlencoded", "multipart/form-data; boundary=B", "application/json",
    "application/xml", "text/xml", "",
};

std::string_view takeField(std::string_view& input) {
  const size_t end = input.find('\0');
  const std::string_view field = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return field;
}

void checkJsonEscape(std::string_view text) {
  const std::string quoted = "\"" + std::string(evaluation::jsonEscape(text).view()) + "\"";
  boost::system::error_code ec;
  boost::json::parse(quoted, ec);
  if (ec) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLoggingLevel("ERROR");  // the matcher's debug and info lines would drown the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view contentType = kContentTypes[static_cast<uint8_t>(input[0]) % kContentTypes.size()];
  input.remove_prefix(1);
  const std::string property(takeField(input));
  const std::string placeholder(takeField(input));
  const std::string body(input);

  (void)evaluation::matchPlaceholder(contentType, body, property, placeholder);
  checkJsonEscape(placeholder);
  (void)evaluation::xmlEscapeChars(body);
  (void)evaluation::queryEscape(placeholder);
  return 0;
}

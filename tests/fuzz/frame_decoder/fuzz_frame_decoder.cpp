// The local socket's request frame decoder over arbitrary bytes. Besides never reading
// outside the input, a decoded request must obey the frame's grammar:
//   - header names and values hold no line feed (a value is cut at its first one);
//   - the body holds 1 to 16384 bytes;
//   - bytes after the body change nothing;
//   - a request carrying the three headers the adapter sends, encoded again the adapter's
//     way, decodes to itself, and that frame cut by its last byte no longer decodes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "rsyslog/rsyslog.hpp"

namespace {

const icapd::DecodedRequest* requestOf(const icapd::FrameResult& result) {
  return std::get_if<icapd::DecodedRequest>(&result.value);
}

bool sameRequest(const icapd::DecodedRequest& a, const icapd::DecodedRequest& b) {
  return a.uri == b.uri && a.headers == b.headers && a.body == b.body;
}

bool sameResult(const icapd::FrameResult& a, const icapd::FrameResult& b) {
  const auto* requestA = requestOf(a);
  const auto* requestB = requestOf(b);
  if (requestA && requestB) return sameRequest(*requestA, *requestB);
  if (requestA || requestB) return false;
  return std::get<icapd::FrameOutcome>(a.value) == std::get<icapd::FrameOutcome>(b.value);
}

void checkGrammar(const icapd::DecodedRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
  if (request.body.empty() || request.body.size() > icapd::kMaxBodyLength) std::abort();
}

// Only a request with exactly the adapter's three headers has an encoding of its own.
void checkReencoding(const icapd::DecodedRequest& request) {
  const auto& headers = request.headers;
  if (headers.size() != 3 || !headers.contains("Transfer-Encoding") || !headers.contains("Content-Type") ||
      !headers.contains("User-Agent"))
    return;
  const std::string frame = icapd::EncodeFrame(request.uri, headers.at("Transfer-Encoding"),
                                               headers.at("Content-Type"), headers.at("User-Agent"), request.body);
  const auto again = icapd::DecodeFrame(frame);
  const auto* decoded = requestOf(again);
  if (!decoded || !sameRequest(*decoded, request)) std::abort();
  if (requestOf(icapd::DecodeFrame(std::string_view(frame).substr(0, frame.size() - 1)))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rsyslog::Setup({});  // keeps the decoder's error lines off the standard error stream
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto result = icapd::DecodeFrame(input);
  const auto* request = requestOf(result);
  if (!request) return 0;
  checkGrammar(*request);
  if (!sameResult(icapd::DecodeFrame(std::string(input) + "\n\xff trailing"), result)) std::abort();
  checkReencoding(*request);
  return 0;
}

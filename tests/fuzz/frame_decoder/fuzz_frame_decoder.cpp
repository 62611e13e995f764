// The local socket's request frame decoder over arbitrary bytes. Besides never reading
// outside the input, a decoded request must obey the frame's grammar:
//   - header names and values hold no line feed (a value is cut at its first one);
//   - the body holds 1 to 16384 bytes;
//   - bytes after the body change nothing;
//   - a request carrying the three headers the adapter sends, encoded again the adapter's
//     way, decodes to itself, and that frame cut by its last byte no longer decodes.
// A frame that does not decode stops at one error, and reports only what came before it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "localframe/localframe.hpp"

namespace {

void checkGrammar(const localframe::Request& request) {
  for (const auto& [name, value] : request.headers)
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
  if (request.body.empty() || request.body.size() > localframe::kDaemonMaxBody) std::abort();
}

// Only a request with exactly the adapter's three headers has an encoding of its own.
void checkReencoding(const localframe::Request& request) {
  const auto& headers = request.headers;
  if (headers.size() != 3 || !headers.contains("Transfer-Encoding") || !headers.contains("Content-Type") ||
      !headers.contains("User-Agent"))
    return;
  const auto frame = localframe::encode(
      request.uri, {headers.at("Transfer-Encoding"), headers.at("Content-Type"), headers.at("User-Agent")},
      request.body);
  if (!frame) std::abort();  // what was decoded from a frame fits one
  if (localframe::decode(*frame).request() != request) std::abort();
  if (localframe::decode(std::string_view(*frame).substr(0, frame->size() - 1)).request()) std::abort();
}

void checkStop(const localframe::Decoded& decoded) {
  if (decoded.body || decoded.error->text.empty()) std::abort();
  if (decoded.bodyLength && !decoded.uri) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const localframe::Decoded decoded = localframe::decode(input);
  const auto request = decoded.request();
  if (!request) {
    checkStop(decoded);
    return 0;
  }
  checkGrammar(*request);
  if (localframe::decode(std::string(input) + "\n\xff trailing").request() != request) std::abort();
  checkReencoding(*request);
  return 0;
}

// Control framing decoder over arbitrary bytes: it must never read past the message nor
// reserve room the message does not back, and whatever it accepts must re-encode to the
// bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto decoded = supervisor::DecodeControlMessage(2, message);
  if (decoded.ok()) {
    const auto encoded = supervisor::EncodeControlMessage(decoded->code, decoded->payload);
    if (message.substr(0, encoded.size()) != encoded) std::abort();
  }
  if (supervisor::DecodeControlMessage(1, message).ok()) std::abort();
  return 0;
}

// Decodes the input as every control record. Decoding must fail cleanly or succeed, and a
// record that decoded must survive being encoded and decoded again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/protocol.hpp"
#include "wire/marshal.hpp"

namespace {

template <class T>
void decodeAs(std::string_view input) {
  T record;
  if (!wire::Unmarshal(input, record).ok()) return;
  auto again = wire::MarshalWithCondition(record);
  if (!again.ok()) std::abort();
  T back;
  if (!wire::Unmarshal(*again, back).ok() || !(back == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeAs<control::RegistrationRequest>(input);
  decodeAs<control::RegistrationReply>(input);
  decodeAs<control::WebConnectionRequest>(input);
  decodeAs<control::WebConnectionReply>(input);
  decodeAs<control::WebConnectionCloseRequest>(input);
  decodeAs<control::WebConnectionCloseReply>(input);
  decodeAs<control::ResolveSessionRequest>(input);
  decodeAs<control::ResolveSessionReply>(input);
  return 0;
}

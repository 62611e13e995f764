// Decodes the input as every control record. Decoding must fail cleanly or succeed, and a
// record that decoded must survive being encoded and decoded again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "icap/protocol.hpp"
#include "secsh/marshal.hpp"

namespace {

template <class T>
void decodeAs(std::string_view input) {
  T record;
  if (!secsh::Unmarshal(input, record).ok()) return;
  auto again = secsh::MarshalWithCondition(record);
  if (!again.ok()) std::abort();
  T back;
  if (!secsh::Unmarshal(*again, back).ok() || !(back == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeAs<icap::RegistrationRequest>(input);
  decodeAs<icap::RegistrationReply>(input);
  decodeAs<icap::WebConnectionRequest>(input);
  decodeAs<icap::WebConnectionReply>(input);
  decodeAs<icap::WebConnectionCloseRequest>(input);
  decodeAs<icap::WebConnectionCloseReply>(input);
  decodeAs<icap::ResolveSessionRequest>(input);
  decodeAs<icap::ResolveSessionReply>(input);
  return 0;
}

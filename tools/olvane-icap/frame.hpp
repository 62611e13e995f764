#pragma once
// The daemon's reading of a request frame (see localframe/localframe.hpp): decodes it,
// logs the lines the server is known for, and says what the connection gets.

#include <string_view>
#include <variant>

#include "localframe/localframe.hpp"

namespace icapd {

using DecodedRequest = localframe::Request;

// What the server does with a frame that did not decode into a request.
enum class FrameOutcome {
  ReplyNope,          // answer "NOPE"
  CloseWithoutReply,  // close the connection without writing anything
};

// Why a frame did not decode, for the metrics.
enum class FrameFault {
  malformed,     // cut short, empty body, or otherwise not a request
  bodyTooLarge,  // announced a body above the limit
};

struct FrameResult {
  std::variant<DecodedRequest, FrameOutcome> value;
  FrameFault fault = FrameFault::malformed;  // meaningful when value is not a request
};

// Decodes one frame with the daemon's body limits.
FrameResult DecodeFrame(std::string_view bytes);

}  // namespace icapd

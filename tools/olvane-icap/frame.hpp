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

struct FrameResult {
  std::variant<DecodedRequest, FrameOutcome> value;
};

// Decodes one frame with the daemon's body limits.
FrameResult DecodeFrame(std::string_view bytes);

}  // namespace icapd

#include "frame.hpp"

#include "logging/logging.hpp"

namespace icapd {

FrameResult DecodeFrame(std::string_view bytes) {
  const localframe::Decoded decoded = localframe::decode(bytes);
  // The lines come in the order the fields stand in the frame, the error last.
  if (decoded.uri) logging::Debugf("Got URI '{}'", *decoded.uri);
  for (const auto& [name, value] : decoded.records) logging::NerinTrace(10, "Got '{}' = '{}'", name, value);
  if (decoded.bodyLength) logging::Debugf("Body length: {}", *decoded.bodyLength);
  if (auto request = decoded.request()) return {std::move(*request)};

  using enum localframe::ErrorKind;
  const localframe::Error& error = *decoded.error;
  switch (error.kind) {
    case UriLengthCut:
    case BodyLengthCut:
      break;  // not reported
    case UriCut:
    case RecordCut:
    case BodyCut:
      logging::Errorf("Error {}", error.text);
      break;
    case BodyTooLarge:
      logging::Errorf("{}", error.text);
      break;
    case EmptyBody:
      logging::Infof("{}", error.text);
      break;
  }
  // Only a frame cut inside the header records goes unanswered.
  return {error.kind == RecordCut ? FrameOutcome::CloseWithoutReply : FrameOutcome::ReplyNope,
          error.kind == BodyTooLarge ? FrameFault::bodyTooLarge : FrameFault::malformed};
}

}  // namespace icapd

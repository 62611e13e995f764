#pragma once
// The local adaptation socket's request frame, as the adapter sends it:
//   u16 LE uri length, uri, three header records (u8 length, "Name\nvalue"),
//   u32 LE body length, body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace icapd {

// Largest body the daemon evaluates.
inline constexpr uint32_t kMaxBodyLength = 16384;
// Largest well-formed frame; reading stops beyond it.
inline constexpr size_t kMaxFrameLength = 2 + 65535 + 3 * 256 + 4 + kMaxBodyLength;

struct DecodedRequest {
  std::string uri;
  std::map<std::string, std::string> headers;  // "Transfer-Encoding", "Content-Type", "User-Agent"
  std::string body;
};

// What the server does with a frame that did not decode into a request.
enum class FrameOutcome {
  ReplyNope,          // answer "NOPE"
  CloseWithoutReply,  // close the connection without writing anything
};

struct FrameResult {
  std::variant<DecodedRequest, FrameOutcome> value;
};

// Decodes one frame. Pure apart from logging the lines the server is known for.
FrameResult DecodeFrame(std::string_view bytes);

// Builds a frame the way the adapter does (used by tests, benchmarks and tools).
std::string EncodeFrame(std::string_view uri, std::string_view transferEncoding,
                        std::string_view contentType, std::string_view userAgent, std::string_view body);

}  // namespace icapd

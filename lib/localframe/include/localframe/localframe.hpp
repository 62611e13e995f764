#pragma once
// The local adaptation socket: the adapter connects, sends one request frame, shuts down
// writing and reads the daemon's answer to end of stream, the replacement body or "NOPE".
//
// The frame:
//   u16 LE URI length, URI,
//   three header records, each a u8 length and "Name\nvalue" (Transfer-Encoding,
//   Content-Type, User-Agent, in this order; an absent header is sent with an empty value),
//   u32 LE body length, body.
//
// No logging and no exceptions: the decoder reports what it read and where it stopped, and
// the daemon writes its log lines from that.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace localframe {

// Where the daemon listens and the adapter connects; a built-in path, not a setting.
inline constexpr char kSocketPath[] = "/opt/olvane/sockets/socket";

// The daemon's answer when the body is to stay as it is.
inline constexpr std::string_view kNopeReply = "NOPE";

// Largest body the adapter hands over: it sends bodies of 1 to 16383 bytes, never more.
inline constexpr std::size_t kAdapterMaxBody = 16383;
// Largest body the daemon evaluates; above it, it logs "Chunk too large, ignoring" and
// answers "NOPE". One byte more than the adapter sends.
inline constexpr std::uint32_t kDaemonMaxBody = 16384;

// What the length fields can announce. A record counts its name, line feed and value.
inline constexpr std::size_t kMaxUriLength = std::numeric_limits<std::uint16_t>::max();
inline constexpr std::size_t kMaxRecordLength = std::numeric_limits<std::uint8_t>::max();
inline constexpr std::size_t kMaxEncodableBody = std::numeric_limits<std::uint32_t>::max();

// Largest frame the daemon can accept: it stops reading beyond it, since later bytes
// could only follow the body, which is ignored anyway.
inline constexpr std::size_t kDaemonMaxFrameLength =
    2 + kMaxUriLength + 3 * (1 + kMaxRecordLength) + 4 + kDaemonMaxBody;

// The browser appends " Session=<id>" to its User-Agent, which the frame carries as
// received. The adapter cuts the value that goes upstream before the first kSessionMark
// (so a value that starts with the mark goes up empty); the daemon takes the session id
// after kBlankSessionMark, blank included, and only when it occurs exactly once.
inline constexpr std::string_view kSessionMark = "Session=";
inline constexpr std::string_view kBlankSessionMark = " Session=";

// ---- Encoding, the adapter's side ----

// The header values the frame carries besides the URI and the body.
struct Headers {
  std::string_view transferEncoding;
  std::string_view contentType;
  std::string_view userAgent;  // as received, session mark included
};

// The frame for one request; nullopt when the URI, a record or the body does not fit its
// length field. Never shortened: a cut User-Agent would lose the session id the daemon
// needs, so such a request goes on unadapted.
std::optional<std::string> encode(std::string_view uri, const Headers& headers,
                                  std::string_view body);

// ---- Decoding, the daemon's side ----

// A request as the daemon reads it from a frame.
struct Request {
  std::string uri;
  std::map<std::string, std::string> headers;  // a later record with the same name wins
  std::string body;

  bool operator==(const Request&) const = default;
};

// The bodies a decoder takes; the defaults are the daemon's.
struct BodyLimits {
  std::uint32_t largest = kDaemonMaxBody;
  bool emptyAccepted = false;
};

enum class ErrorKind {
  UriLengthCut,   // fewer than the two bytes of the URI length
  UriCut,         // the URI missing or cut short
  RecordCut,      // a header record's length byte or content missing or cut short
  BodyLengthCut,  // fewer than the four bytes of the body length
  BodyTooLarge,   // a body length above BodyLimits::largest
  EmptyBody,      // a body length of 0 where none is accepted
  BodyCut,        // the body missing or cut short
};

struct Error {
  ErrorKind kind;
  // The daemon's words for it. For a missing or cut field, the end-of-input error: "EOF"
  // when no byte of the field arrived, "unexpected EOF" when some did. Otherwise the whole
  // line: "Chunk too large, ignoring", "No body, ignoring".
  std::string_view text;

  bool operator==(const Error&) const = default;
};

// A header record with a line feed: the name before it, the value after it up to any
// further line feed. A record without one names nothing and is skipped.
struct Record {
  std::string_view name;
  std::string_view value;

  bool operator==(const Record&) const = default;
};

// How far a frame decoded, in frame order. Each part is set once it was read whole; with no
// error, all of them are. The views point into the decoded bytes.
struct Decoded {
  std::optional<std::string_view> uri;
  std::vector<Record> records;
  std::optional<std::uint32_t> bodyLength;
  std::optional<std::string_view> body;
  std::optional<Error> error;  // the first problem; decoding stopped there

  // The request, when the frame decoded without error.
  std::optional<Request> request() const;
};

// Decodes one frame. Bytes after the body are ignored.
Decoded decode(std::string_view bytes, const BodyLimits& limits = {});

}  // namespace localframe

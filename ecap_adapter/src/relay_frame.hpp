#pragma once
// The adapter's side of the local socket's byte format and the small decisions around it.
// Pure functions: no libecap host, no sockets, so they are tested on their own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Adapter {

// Body sizes handed to the daemon: 1 to 16383 waiting bytes. Larger uploads never go there.
constexpr std::size_t maxAdaptedBody = 16383;
bool inAdaptationWindow(std::size_t waitingBytes);

// The values the request frame carries besides the URI and the body.
struct FrameHeaders {
  std::string_view transferEncoding;
  std::string_view contentType;
  std::string_view userAgent;  // as received, session mark included
};

// The request frame: u16 LE URI length, URI, three header records ("Name\nvalue" after a
// length byte), u32 LE body length, body. Empty when the URI or a record does not fit its
// length field: the request then goes on unadapted, since shortening a value (say, a long
// User-Agent) would cut off the session id the daemon needs.
std::optional<std::string> buildRequestFrame(std::string_view uri, const FrameHeaders& headers,
                                             std::string_view body);

// The User-Agent value that goes upstream: everything before the first "Session=".
// Empty when the value carries no mark and should stay as it is.
std::optional<std::string> withoutSessionMark(std::string_view userAgent);

// Whether a daemon reply replaces the body: anything but exactly "NOPE" or nothing.
bool replyReplacesBody(std::string_view reply);

// Whether a request declaring this Content-Length (none when absent) may carry a body in the
// window, so that it is worth collecting whole before it goes on. The value is read the way
// strtol reads base 10; one that reads as 0 or less says nothing, and the collected size
// decides.
bool bodyMayFitWindow(const std::optional<std::string>& contentLength);

enum class LengthProblem {
  none,
  unreadable,  // the present value reads as 0: reported, the header stays, the body is replaced
  outOfRange,  // the corrected value does not fit: reported, header and body stay as they are
};

struct CorrectedLength {
  long value = 0;
  LengthProblem problem = LengthProblem::none;
};

// The Content-Length after a body of oldSize bytes was replaced by newSize bytes, read from
// the present value the way strtol reads base 10.
CorrectedLength correctedContentLength(const std::string& value, std::size_t oldSize,
                                       std::size_t newSize);

}  // namespace Adapter

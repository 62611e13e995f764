#pragma once
// The adapter's small decisions around the exchange with the daemon; the frame itself is
// localframe's. Pure functions: no libecap host, no sockets, so they are tested on their own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Adapter {

// Body sizes handed to the daemon: 1 to localframe::kAdapterMaxBody waiting bytes. Larger
// uploads never go there.
bool inAdaptationWindow(std::size_t waitingBytes);

// The User-Agent value that goes upstream: everything before the first "Session=", a view
// into `userAgent`. Nothing when the value carries no mark and should stay as it is.
std::optional<std::string_view> withoutSessionMark(std::string_view userAgent);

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

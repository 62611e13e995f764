/*
 * Builds and parses the frame that carries one request over the local socket. encode checks each
 * size against its length field before writing it, and gives up on the whole frame if one does not
 * fit. decode pulls the fields through a Reader in the same order and stops at the first problem,
 * keeping what was read until then. Its result points into the caller's bytes, which must outlive
 * it; Decoded::request() makes the owning copy.
 */
#include "localframe/localframe.hpp"

#include <utility>

namespace localframe {
namespace {

constexpr std::string_view kEof = "EOF";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kTooLarge = "Chunk too large, ignoring";
constexpr std::string_view kNoBody = "No body, ignoring";

// The value must already fit in `width` bytes, as higher bytes are dropped silently; encode checks
// this first. Example: 0x1234 in two bytes becomes 34 12.
void appendLittleEndian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One header record: a length byte, then the name, a line feed and the value.
bool appendRecord(std::string& out, std::string_view name, std::string_view value) {
  // The line feed counts too, so a Content-Type value may have at most 255 - 12 - 1 = 242 bytes.
  const std::size_t length = name.size() + 1 + value.size();
  if (length > kMaxRecordLength) return false;
  out.push_back(static_cast<char>(length));
  out.append(name);
  out.push_back('\n');
  out.append(value);
  return true;
}

// Takes fields off the front of the bytes. A field that is not all there ends the input
// and leaves its end-of-input text.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::string_view> take(std::size_t n) {
    // Taking zero bytes succeeds even at the end of input, so an empty URI or record is not an
    // error.
    if (rest_.size() < n) {
      // Chosen before the rest is dropped: a URI announced as 5 bytes gives "EOF" if none follow,
      // "unexpected EOF" if 3 do.
      shortText_ = rest_.empty() ? kEof : kUnexpectedEof;
      rest_ = {};
      return std::nullopt;
    }
    const std::string_view field = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return field;
  }

  // A fixed-width little-endian number.
  template <class T>
  std::optional<T> number() {
    const auto raw = take(sizeof(T));
    if (!raw) return std::nullopt;
    std::uint64_t value = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
    // bits.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value |= std::uint64_t{static_cast<unsigned char>((*raw)[i])} << (8 * i);
    return static_cast<T>(value);
  }

  // Why the last take() failed.
  std::string_view shortText() const { return shortText_; }

 private:
  std::string_view rest_;
  std::string_view shortText_;
};

// The named part of a record, if it has one.
std::optional<Record> recordOf(std::string_view content) {
  const auto feed = content.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  const std::string_view value = content.substr(feed + 1);
  // "A\nb\nc" gives name "A" and value "b"; without a second line feed, npos keeps the whole
  // value.
  return Record{content.substr(0, feed), value.substr(0, value.find('\n'))};
}

}  // namespace

std::optional<std::string> encode(std::string_view uri, const Headers& headers, std::string_view body) {
  if (uri.size() > kMaxUriLength || body.size() > kMaxEncodableBody) return std::nullopt;
  std::string frame;
  frame.reserve(2 + uri.size() + 3 * (1 + kMaxRecordLength) + 4 + body.size());
  appendLittleEndian(frame, uri.size(), 2);
  frame.append(uri);
  if (!appendRecord(frame, "Transfer-Encoding", headers.transferEncoding) ||
      !appendRecord(frame, "Content-Type", headers.contentType) ||
      !appendRecord(frame, "User-Agent", headers.userAgent))
    return std::nullopt;
  appendLittleEndian(frame, body.size(), 4);
  frame.append(body);
  return frame;
}

Decoded decode(std::string_view bytes, const BodyLimits& limits) {
  Reader in(bytes);
  Decoded out;
  // Moves the partial result out, so callers must return at once and not touch `out` again.
  auto stop = [&](ErrorKind kind, std::string_view text) {
    out.error = Error{kind, text};
    return std::move(out);
  };

  const auto uriLength = in.number<std::uint16_t>();
  if (!uriLength) return stop(ErrorKind::UriLengthCut, in.shortText());
  out.uri = in.take(*uriLength);
  if (!out.uri) return stop(ErrorKind::UriCut, in.shortText());

  for (int i = 0; i < 3; ++i) {
    const auto length = in.number<std::uint8_t>();
    // A missing length byte and a cut content both end up as an empty `content`, and shortText()
    // describes whichever read failed.
    const auto content = length ? in.take(*length) : std::nullopt;
    if (!content) return stop(ErrorKind::RecordCut, in.shortText());
    if (const auto record = recordOf(*content)) out.records.push_back(*record);
  }

  out.bodyLength = in.number<std::uint32_t>();
  if (!out.bodyLength) return stop(ErrorKind::BodyLengthCut, in.shortText());
  // Both limits are checked before the body is taken, so an oversized body is reported as such
  // even if its bytes never arrived.
  if (*out.bodyLength > limits.largest) return stop(ErrorKind::BodyTooLarge, kTooLarge);
  if (*out.bodyLength == 0 && !limits.emptyAccepted) return stop(ErrorKind::EmptyBody, kNoBody);
  out.body = in.take(*out.bodyLength);
  if (!out.body) return stop(ErrorKind::BodyCut, in.shortText());
  return out;
}

std::optional<Request> Decoded::request() const {
  // Without an error, decode has set both uri and body, which is why they are dereferenced
  // unchecked below.
  if (error) return std::nullopt;
  Request request{std::string(*uri), {}, std::string(*body)};
  for (const auto& [name, value] : records) request.headers.insert_or_assign(std::string(name), std::string(value));
  return request;
}

}  // namespace localframe

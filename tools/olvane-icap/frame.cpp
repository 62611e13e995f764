#include "frame.hpp"

#include "logging/logging.hpp"

namespace icapd {
namespace {

// Sequential reader over the received bytes. A short read names the end-of-input error
// the way the log reports it: "EOF" when nothing was left, "unexpected EOF" when a field
// was cut short.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // Fixed-width little-endian integer; nullopt when fewer than N bytes remain.
  template <class T>
  std::optional<T> littleEndian() {
    if (rest_.size() < sizeof(T)) return std::nullopt;
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<unsigned char>(rest_[i])) << (8 * i);
    rest_.remove_prefix(sizeof(T));
    return value;
  }

  // Exactly n bytes, or the end-of-input error text.
  std::variant<std::string_view, const char*> bytes(size_t n) {
    if (rest_.size() < n) {
      const char* error = rest_.empty() && n > 0 ? "EOF" : "unexpected EOF";
      rest_ = {};
      return error;
    }
    std::string_view field = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return field;
  }

 private:
  std::string_view rest_;
};

// "Name\nvalue[\n...]": the first piece is the name, the second the value; further pieces
// are dropped, and a record without any line feed is skipped.
void storeRecord(std::string_view record, std::map<std::string, std::string>& headers) {
  auto feed = record.find('\n');
  if (feed == std::string_view::npos) return;
  std::string_view name = record.substr(0, feed);
  std::string_view value = record.substr(feed + 1);
  value = value.substr(0, value.find('\n'));
  logging::NerinTrace(10, "Got '{}' = '{}'", name, value);
  headers.insert_or_assign(std::string(name), std::string(value));
}

}  // namespace

FrameResult DecodeFrame(std::string_view input) {
  Reader in(input);
  DecodedRequest request;

  auto uriLength = in.littleEndian<uint16_t>();
  if (!uriLength) return {FrameOutcome::ReplyNope};
  auto uri = in.bytes(*uriLength);
  if (auto* error = std::get_if<const char*>(&uri)) {
    logging::Errorf("Error {}", *error);
    return {FrameOutcome::ReplyNope};
  }
  request.uri = std::get<std::string_view>(uri);
  logging::Debugf("Got URI '{}'", request.uri);

  for (int i = 0; i < 3; ++i) {
    auto length = in.littleEndian<uint8_t>();
    if (!length) {
      logging::Errorf("Error {}", "EOF");
      return {FrameOutcome::CloseWithoutReply};
    }
    auto record = in.bytes(*length);
    if (auto* error = std::get_if<const char*>(&record)) {
      logging::Errorf("Error {}", *error);
      return {FrameOutcome::CloseWithoutReply};
    }
    storeRecord(std::get<std::string_view>(record), request.headers);
  }

  auto bodyLength = in.littleEndian<uint32_t>();
  if (!bodyLength) return {FrameOutcome::ReplyNope};
  logging::Debugf("Body length: {}", *bodyLength);
  if (*bodyLength > kMaxBodyLength) {
    logging::Errorf("Chunk too large, ignoring");
    return {FrameOutcome::ReplyNope};
  }
  if (*bodyLength == 0) {
    logging::Infof("No body, ignoring");
    return {FrameOutcome::ReplyNope};
  }
  auto body = in.bytes(*bodyLength);
  if (auto* error = std::get_if<const char*>(&body)) {
    logging::Errorf("Error {}", *error);
    return {FrameOutcome::ReplyNope};
  }
  request.body = std::get<std::string_view>(body);
  return {std::move(request)};
}

std::string EncodeFrame(std::string_view uri, std::string_view transferEncoding, std::string_view contentType,
                        std::string_view userAgent, std::string_view body) {
  std::string frame;
  auto putLittleEndian = [&frame](uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) frame.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  auto putRecord = [&frame](std::string_view name, std::string_view value) {
    frame.push_back(static_cast<char>(name.size() + 1 + value.size()));
    frame.append(name).push_back('\n');
    frame.append(value);
  };
  putLittleEndian(uri.size(), 2);
  frame.append(uri);
  putRecord("Transfer-Encoding", transferEncoding);
  putRecord("Content-Type", contentType);
  putRecord("User-Agent", userAgent);
  putLittleEndian(body.size(), 4);
  frame.append(body);
  return frame;
}

}  // namespace icapd

#include "evaluation/json_text.hpp"

#include <algorithm>
#include <charconv>

namespace evaluation {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

bool inRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when its first byte does
// not start one (overlong forms and encoded surrogates included, as in RFC 3629).
size_t validSequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || !inRange(byte(1), secondLow, secondHigh)) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!inRange(byte(i), 0x80, 0xBF)) return 0;
  return length;
}

// The code unit of a "\uXXXX" escape at the start of `text`, or nothing.
std::optional<unsigned> unicodeEscape(std::string_view text) {
  if (text.size() < 6 || !text.starts_with("\\u")) return std::nullopt;
  unsigned unit = 0;
  const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + 6, unit, 16);
  if (ec != std::errc{} || end != text.data() + 6) return std::nullopt;
  return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Walks the text once, copying it into `out` only from the first replacement on.
class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    bool inString = false;
    while (pos_ < text_.size()) {
      const std::string_view rest = text_.substr(pos_);
      if (!inString) {
        inString = rest.front() == '"';
        keep(1);
      } else if (rest.front() == '"') {
        inString = false;
        keep(1);
      } else if (rest.front() == '\\') {
        escape(rest);
      } else if (const size_t length = validSequenceLength(rest); length != 0) {
        keep(length);
      } else {
        replace(1, kReplacementUtf8);
      }
    }
    return out_;
  }

 private:
  void escape(std::string_view rest) {
    const auto unit = unicodeEscape(rest);
    if (!unit || !(isHighSurrogate(*unit) || isLowSurrogate(*unit))) {
      // Any other escape is two bytes; "\u" with bad digits is left for the parser to refuse.
      keep(std::min<size_t>(2, rest.size()));
      return;
    }
    const auto next = unicodeEscape(rest.substr(6));
    if (isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
      keep(12);
      return;
    }
    // Only the lone half is replaced; an escape after it is read on its own.
    replace(6, kReplacementEscape);
  }

  void keep(size_t length) {
    if (out_) out_->append(text_.substr(pos_, length));
    pos_ += length;
  }

  void replace(size_t length, std::string_view with) {
    if (!out_) out_.emplace(text_.substr(0, pos_));
    out_->append(with);
    pos_ += length;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::optional<std::string> out_;
};

}  // namespace

std::optional<std::string> withReplacementCharacters(std::string_view text) { return Rewriter(text).run(); }

}  // namespace evaluation

#include "evaluation/escaping.hpp"

#include <cstdint>

namespace evaluation {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at text[i] together with its code point,
// or length 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included).
struct Decoded {
  size_t length;
  uint32_t codePoint;
};

Decoded decodeUtf8(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t cp = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) return {1, lead};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + length > text.size()) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (!isContinuation(c)) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {length, cp};
}

// Written digit by digit: a formatting library's buffer would be one more copy of the
// password's bytes, left behind on the stack.
void appendHex(secret::Bytes& out, std::uint32_t value, int digits, const char* alphabet) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(alphabet[(value >> shift) & 0xF]);
}

constexpr const char* kUpperHex = "0123456789ABCDEF";
constexpr const char* kLowerHex = "0123456789abcdef";

void appendUnicodeEscape(secret::Bytes& out, std::uint32_t codeUnit) {
  out.append("\\u");
  appendHex(out, codeUnit, 4, kLowerHex);
}

void appendJsonAscii(secret::Bytes& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    appendUnicodeEscape(out, c);
    return;
  }
  out.push_back(static_cast<char>(c));
}

}  // namespace

secret::Bytes queryEscape(std::string_view text) {
  secret::Bytes out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      appendHex(out, c, 2, kUpperHex);
    }
  }
  return out;
}

secret::Bytes jsonEscape(std::string_view text) {
  secret::Bytes out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decodeUtf8(text, i);
    if (d.length == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (d.length == 1) {
      appendJsonAscii(out, static_cast<unsigned char>(text[i]));
    } else if (d.codePoint == 0x2028 || d.codePoint == 0x2029) {
      // Valid in JSON but line terminators in JavaScript source.
      appendUnicodeEscape(out, d.codePoint);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

secret::Bytes xmlEscapeChars(std::string_view text) {
  // One pass gives the same bytes as applying the replacements one after another with
  // "&" first: the "&" that later replacements insert is never escaped again.
  secret::Bytes out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

secret::Bytes literalValue(std::string_view text) { return secret::Bytes(text); }

}  // namespace evaluation

/*
 * Produces the spellings a secret can take after common escaping and searches a text for them.
 * secretForms runs the secret through the percent, JSON and XML escapers and drops repeated
 * results; findSecret reports the first form found. The escapers work on raw bytes, and only the
 * JSON one decodes UTF-8, since its escapes name code points. They share no state, so a new form
 * needs just an entry in secretForms, whose order decides which name is reported.
 */
#include "support/secret_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace support {
namespace {

// Written apart from the daemon's escapers on purpose: a scan built from them would go
// blind together with them.

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string percentEncoded(std::string_view secret, bool plusForSpace, bool lowerHex) {
  const char* digits = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char ch : secret) {
    // With a signed char, bytes from 0x80 up would be negative and c >> 4 would index outside
    // digits. As unsigned, 0xC3 gives C and 3, hence %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += {'%', digits[c >> 4], digits[c & 0xF]};
    }
  }
  return out;
}

std::string unicodeEscape(std::uint32_t unit) {
  // Holds the six characters of an escape and the null, so unit must not exceed 0xFFFF;
  // jsonEscaped splits larger code points first.
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit));
  return text;
}

// One code point of `secret` at `at` with its length in bytes; length 0 for a byte that
// does not start a valid UTF-8 sequence.
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};

CodePoint codePointAt(std::string_view secret, std::size_t at) {
  const auto lead = static_cast<unsigned char>(secret[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // Length 0 means a continuation byte stands where a lead byte belongs. Leads above 0xF4 would
  // pass U+10FFFF, and the last test keeps the loop below inside the string.
  if (length == 0 || lead > 0xF4 || at + length > secret.size()) return {0, 0};
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2 82
  // AC starts as 2, grows to 0x82 and ends as 0x20AC.
  std::uint32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(secret[at + k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. C0 AF decodes to 0x2F, below
  // 0x80, so this overlong form is refused, as are surrogates.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, length};
}

enum class JsonStyle { daemon, plain, ascii };

// The escape of one ASCII character, or nothing when it stays as it is.
std::optional<std::string> jsonAsciiEscape(unsigned char c, JsonStyle style) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (style == JsonStyle::daemon) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return unicodeEscape(c);
    return std::nullopt;
  }
  if (c == '\b') return "\\b";
  if (c == '\f') return "\\f";
  // 0x7F is a single byte, so the multi-byte branches of jsonEscaped never see it and it has to be
  // handled here.
  if (c < 0x20 || (style == JsonStyle::ascii && c == 0x7F)) return unicodeEscape(c);
  return std::nullopt;
}

std::string jsonEscaped(std::string_view secret, JsonStyle style) {
  std::string out;
  for (std::size_t at = 0; at < secret.size();) {
    const CodePoint cp = codePointAt(secret, at);
    if (cp.length == 0) {
      out += unicodeEscape(0xFFFD);
      // Moves on one byte only, so a cut-off sequence such as E2 82 at the end gives two
      // replacement escapes.
      ++at;
      continue;
    }
    if (cp.length == 1) {
      const auto escaped = jsonAsciiEscape(static_cast<unsigned char>(cp.value), style);
      out += escaped ? *escaped : std::string(1, secret[at]);
    } else if (style == JsonStyle::ascii && cp.value > 0xFFFF) {
      // Splits the code point into a surrogate pair. U+1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and lower ten bits 0xDE00.
      const std::uint32_t v = cp.value - 0x10000;
      out += unicodeEscape(0xD800 + (v >> 10)) + unicodeEscape(0xDC00 + (v & 0x3FF));
    } else if (style == JsonStyle::ascii ||
               (style == JsonStyle::daemon && (cp.value == 0x2028 || cp.value == 0x2029))) {
      out += unicodeEscape(cp.value);
    } else {
      out.append(secret.substr(at, cp.length));
    }
    at += cp.length;
  }
  return out;
}

std::string xmlEscaped(std::string_view secret, bool quotesToo) {
  std::string out;
  for (const char c : secret) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotesToo ? "&quot;" : "\""; break;
      case '\'': out += quotesToo ? "&apos;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<SecretForm> secretForms(std::string_view secret) {
  const SecretForm all[] = {
      {"raw", std::string(secret)},
      {"query", percentEncoded(secret, true, false)},
      {"query-%20", percentEncoded(secret, false, false)},
      {"query-lower", percentEncoded(secret, true, true)},
      {"query-lower-%20", percentEncoded(secret, false, true)},
      {"json", jsonEscaped(secret, JsonStyle::daemon)},
      {"json-plain", jsonEscaped(secret, JsonStyle::plain)},
      {"json-ascii", jsonEscaped(secret, JsonStyle::ascii)},
      {"xml", xmlEscaped(secret, true)},
      {"xml-text", xmlEscaped(secret, false)},
  };
  std::vector<SecretForm> forms;
  for (const auto& form : all) {
    // Keeps the first name for equal texts: "abc" leaves only raw, while "a b" leaves raw, query
    // and query-%20.
    const bool seen = std::any_of(forms.begin(), forms.end(), [&](const SecretForm& f) { return f.text == form.text; });
    if (!seen) forms.push_back(form);
  }
  return forms;
}

std::optional<std::string> findSecret(std::string_view text, std::string_view secret) {
  // Every text holds the empty string: a scan for it is a broken test, not a finding.
  if (secret.empty()) throw std::invalid_argument("findSecret: the secret is empty");
  for (const auto& form : secretForms(secret))
    if (text.find(form.text) != std::string_view::npos) return form.name + " form '" + form.text + "'";
  return std::nullopt;
}

}  // namespace support

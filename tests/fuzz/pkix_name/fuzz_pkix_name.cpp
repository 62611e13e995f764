// The distinguished-name parser over arbitrary texts.
//
// Input: one byte choosing the grammar, then
//   even: the DN text, parsed as the daemon does ("/" separates, a backslash escapes it);
//   odd:  the separator, a NUL, the escape, a NUL, then the DN text (must merely not crash).
//
// With the daemon's grammar a parsed name must survive being written out again: every
// attribute as its dotted identifier, "=", and its value with each "/" escaped, joined by
// "/". A value never ends with the escape character: a component ends where a piece does
// not end with it (or with an escaped separator), so rendering it cannot escape the
// separator that follows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pki/x509.hpp"

namespace {

constexpr std::string_view kSeparator = "/";
constexpr std::string_view kEscape = "\\";

std::string_view takeField(std::string_view& input) {
  const size_t end = input.find('\0');
  const std::string_view field = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return field;
}

std::string dotted(const pki::ObjectIdentifier& oid) {
  std::string text;
  for (std::uint32_t part : oid) text += (text.empty() ? "" : ".") + std::to_string(part);
  return text;
}

std::string escaped(std::string_view value) {
  std::string text;
  for (char c : value) {
    if (std::string_view(&c, 1) == kSeparator) text += kEscape;
    text += c;
  }
  return text;
}

std::string render(const pki::PKIXName& name) {
  std::string dn;
  for (const auto& attribute : name.Names) {
    if (!dn.empty()) dn += kSeparator;
    dn += dotted(attribute.Type) + "=" + escaped(attribute.Value);
  }
  return dn;
}

void checkDaemonGrammar(std::string_view dn) {
  auto name = pki::ParsePKIXName(dn, kSeparator, kEscape);
  // An empty name renders as the empty text, which is one empty component: not a name.
  if (!name || name->Names.empty()) return;
  for (const auto& attribute : name->Names)
    if (attribute.Value.ends_with(kEscape)) std::abort();
  auto again = pki::ParsePKIXName(render(*name), kSeparator, kEscape);
  if (!again || !(*again == *name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool daemonGrammar = static_cast<uint8_t>(input[0]) % 2 == 0;
  input.remove_prefix(1);
  if (daemonGrammar) {
    checkDaemonGrammar(input);
    return 0;
  }
  const std::string_view separator = takeField(input);
  const std::string_view escape = takeField(input);
  (void)pki::ParsePKIXName(input, separator, escape);
  return 0;
}

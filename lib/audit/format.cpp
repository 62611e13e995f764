#include "audit/format.hpp"

#include <chrono>
#include <ctime>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace audit {
namespace {

// What a SIEM files the event under: one signature id per outcome, and a severity (0 to
// 10) that marks a password that did not reach its login.
struct Signature {
  const char* id;
  const char* name;
  int severity;
};

Signature signatureOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::substituted: return {"100", "Password substituted", 3};
    case Outcome::resolveFailed: return {"101", "Password resolve failed", 6};
    case Outcome::timedOut: return {"102", "Password resolve timed out", 6};
    case Outcome::noConnection: return {"103", "No connection to the announcing instance", 6};
  }
  return {"199", "Unknown outcome", 6};
}

// The parts of the request URI the event names. A URI that does not parse is written as
// its text up to the query or fragment, under path.
struct UriParts {
  std::string scheme, host, path;
};

UriParts uriParts(std::string_view uri) {
  if (auto parsed = boost::urls::parse_uri(uri))
    return {std::string(parsed->scheme()), std::string(parsed->encoded_host()), std::string(parsed->encoded_path())};
  return {"", "", std::string(uri.substr(0, uri.find_first_of("?#")))};
}

struct Field {
  std::string_view key;
  std::string value;
};

// The fields both formats share, in the order they are written; a reason only with a
// failure.
std::vector<Field> fieldsOf(const Event& event, const UriParts& uri) {
  std::vector<Field> fields = {
      {"host", event.proxyHost},       {"session", event.sessionID}, {"service", event.serviceAddress},
      {"scheme", uri.scheme},          {"urlhost", uri.host},        {"path", uri.path},
      {"instance", event.instance},    {"outcome", std::string(outcomeName(event.outcome))},
  };
  if (!event.failure.empty()) fields.push_back({"reason", event.failure});
  return fields;
}

// RFC 3339 in UTC with milliseconds: "2026-12-17T05:41:15.123Z".
std::string utcTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

bool needsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \"=\\\t\r\n") != std::string_view::npos;
}

std::string plainValue(std::string_view value) {
  if (!needsQuotes(value)) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// CEF extension keys: the standard ones where CEF has them, labelled custom strings for
// the rest.
std::string cefExtensions(const Event& event, const UriParts& uri) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count();
  std::string out = fmt::format("rt={} dvchost={}", ms, cefValueEscape(event.proxyHost));
  const auto add = [&out](std::string_view key, std::string_view value) {
    fmt::format_to(std::back_inserter(out), " {}={}", key, cefValueEscape(value));
  };
  add("cs1Label", "session");
  add("cs1", event.sessionID);
  add("cs2Label", "service");
  add("cs2", event.serviceAddress);
  add("app", uri.scheme);
  add("dhost", uri.host);
  add("cs3Label", "path");
  add("cs3", uri.path);
  add("cs4Label", "instance");
  add("cs4", event.instance);
  add("outcome", outcomeName(event.outcome));
  if (!event.failure.empty()) add("reason", event.failure);
  return out;
}

}  // namespace

std::string cefHeaderEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '|') out.push_back('\\');
    // A header is one line: a line break would end the record.
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

std::string cefValueEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else {
      if (c == '\\' || c == '=') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::string formatCef(const Event& event, std::string_view productVersion) {
  const Signature signature = signatureOf(event.outcome);
  return fmt::format("CEF:0|Olvane|Olvane Web Proxy|{}|{}|{}|{}|{}", cefHeaderEscape(productVersion), signature.id,
                     signature.name, signature.severity, cefExtensions(event, uriParts(event.requestUri)));
}

std::string formatPlain(const Event& event) {
  std::string out = "time=" + utcTime(event.time);
  for (const Field& field : fieldsOf(event, uriParts(event.requestUri)))
    fmt::format_to(std::back_inserter(out), " {}={}", field.key, plainValue(field.value));
  return out;
}

}  // namespace audit

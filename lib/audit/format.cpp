#include "audit/format.hpp"

#include <chrono>
#include <ctime>
#include <iterator>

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

// The parts of the request URI the event names, viewing the event's own text. A URI that
// does not parse is written as its text up to the query or fragment, under path.
struct UriParts {
  std::string_view scheme, host, path;
};

UriParts uriParts(std::string_view uri) {
  if (auto parsed = boost::urls::parse_uri(uri))
    return {parsed->scheme(), parsed->encoded_host(), parsed->encoded_path()};
  return {{}, {}, uri.substr(0, uri.find_first_of("?#"))};
}

// RFC 3339 in UTC with milliseconds: "2026-12-17T05:41:15.123Z".
void appendUtcTime(std::string& out, std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

bool needsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \"=\\\t\r\n") != std::string_view::npos;
}

void appendPlainValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  out.push_back('"');
}

void appendCefValue(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else {
      if (c == '\\' || c == '=') out.push_back('\\');
      out.push_back(c);
    }
  }
}

void appendCefHeaderField(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '|') out.push_back('\\');
    // A header is one line: a line break would end the record.
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
}

// " key=value", the value escaped as its format asks.
void appendField(std::string& out, std::string_view key, std::string_view value,
                 void (*appendValue)(std::string&, std::string_view)) {
  out.push_back(' ');
  out += key;
  out.push_back('=');
  appendValue(out, value);
}

// CEF extension keys: the standard ones where CEF has them, labelled custom strings for
// the rest.
void appendCefExtensions(std::string& out, const Event& event, const UriParts& uri) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count();
  fmt::format_to(std::back_inserter(out), "rt={} dvchost=", ms);
  appendCefValue(out, event.proxyHost);
  const auto add = [&out](std::string_view key, std::string_view value) {
    appendField(out, key, value, appendCefValue);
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
}

}  // namespace

std::string cefHeaderEscape(std::string_view text) {
  std::string out;
  appendCefHeaderField(out, text);
  return out;
}

std::string cefValueEscape(std::string_view text) {
  std::string out;
  appendCefValue(out, text);
  return out;
}

void writeCef(const Event& event, std::string_view productVersion, std::string& line) {
  const Signature signature = signatureOf(event.outcome);
  line.assign("CEF:0|Olvane|Olvane Web Proxy|");
  appendCefHeaderField(line, productVersion);
  fmt::format_to(std::back_inserter(line), "|{}|{}|{}|", signature.id, signature.name, signature.severity);
  appendCefExtensions(line, event, uriParts(event.requestUri));
}

std::string formatCef(const Event& event, std::string_view productVersion) {
  std::string line;
  writeCef(event, productVersion, line);
  return line;
}

// The fields after the time, in the order they are written; a reason only with a failure.
void writePlain(const Event& event, std::string& line) {
  const UriParts uri = uriParts(event.requestUri);
  line.assign("time=");
  appendUtcTime(line, event.time);
  const auto add = [&line](std::string_view key, std::string_view value) {
    appendField(line, key, value, appendPlainValue);
  };
  add("host", event.proxyHost);
  add("session", event.sessionID);
  add("service", event.serviceAddress);
  add("scheme", uri.scheme);
  add("urlhost", uri.host);
  add("path", uri.path);
  add("instance", event.instance);
  add("outcome", outcomeName(event.outcome));
  if (!event.failure.empty()) add("reason", event.failure);
}

std::string formatPlain(const Event& event) {
  std::string line;
  writePlain(event, line);
  return line;
}

}  // namespace audit

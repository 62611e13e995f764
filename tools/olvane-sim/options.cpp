/*
 * Turns the command line into an Options value or an error message. ParseOptions starts from the
 * defaults in the struct, looks each switch up in a table of setters and hands the setter the
 * argument that follows; the setters write straight into the local options object. Parsing stops
 * at the first error. Required values are checked only after the loop, so switches may come in any
 * order, and a switch given twice keeps its last value.
 */
#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>

namespace sim {

// Switch names and defaults are written out by hand here; a change to the setters in ParseOptions
// or to the initialisers in Options has to be repeated in this text.
const char* const kUsage = R"(usage: olvane-sim --state-dir DIR [options]
  --state-dir DIR        where ca.crt, server.crt and the ports file are written (required)
  --ca-dir DIR           load ca.crt and ca.key from DIR instead of generating a CA
  --ca-id ID             the CA's id in the CA list (default 1)
  --client-id ID         client id accepted in registrations (default sim-client)
  --client-secret S      client secret accepted in registrations (default sim-secret)
  --server-cert KIND     loopback (default), other-name or untrusted
  --server-name NAME     the only DNS name of the other-name certificate (default wrong.example)
  --server-issuer KIND   ca (default) or intermediate: an issuing CA below the test CA signs the
                         server certificate and is sent with it (written to intermediate-ca.crt)
  --endpoints LIST       comma-separated control endpoint paths (default /rdp-proxy,/rdp-mitm)
  --instances LIST       comma-separated app ids of the instances (default app-1)
  --lb-cookie NAME       pin clients to instances with this cookie
  --admin-port N, --control-port N, --https-port N, --http-port N   (default 0: any free port)
)";

namespace {

// Empty items are skipped: "a,,b" gives a and b, while "" or "," gives an empty list. The end of
// the text counts as a final comma, after which start is size + 1 and the loop ends.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

common::Result<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "80x" stops before the x, "" and "-1" yield an error code,
  // and 70000 parses but exceeds the range. 0 is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return common::fail("invalid port '{}'", text);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

common::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  // The setters hold references to options, so the table must not outlive this call. A list switch
  // replaces the default list rather than adding to it.
  std::map<std::string, std::function<common::Result<void>(const std::string&)>> setters = {
      {"--state-dir", [&](const std::string& v) -> common::Result<void> { options.stateDir = v; return {}; }},
      {"--ca-dir", [&](const std::string& v) -> common::Result<void> { options.caDir = v; return {}; }},
      {"--ca-id", [&](const std::string& v) -> common::Result<void> { options.caId = v; return {}; }},
      {"--client-id", [&](const std::string& v) -> common::Result<void> { options.clientId = v; return {}; }},
      {"--client-secret", [&](const std::string& v) -> common::Result<void> { options.clientSecret = v; return {}; }},
      {"--server-name", [&](const std::string& v) -> common::Result<void> { options.serverName = v; return {}; }},
      {"--lb-cookie", [&](const std::string& v) -> common::Result<void> { options.lbCookie = v; return {}; }},
      {"--endpoints", [&](const std::string& v) -> common::Result<void> { options.endpoints = splitList(v); return {}; }},
      {"--instances", [&](const std::string& v) -> common::Result<void> { options.instances = splitList(v); return {}; }},
      {"--server-cert",
       [&](const std::string& v) -> common::Result<void> {
         if (v == "loopback") options.identity = ServerIdentity::loopback;
         else if (v == "other-name") options.identity = ServerIdentity::otherName;
         else if (v == "untrusted") options.identity = ServerIdentity::untrusted;
         else return common::fail("invalid server certificate kind '{}'", v);
         return {};
       }},
  };
  setters["--server-issuer"] = [&](const std::string& v) -> common::Result<void> {
    if (v == "ca") options.issuer = ServerIssuer::ca;
    else if (v == "intermediate") options.issuer = ServerIssuer::intermediate;
    else return common::fail("invalid server certificate issuer '{}'", v);
    return {};
  };
  auto portSetter = [](std::uint16_t& port) {
    // Refers to the Options field that port is bound to, so the setter stays valid after
    // portSetter returns.
    return [&port](const std::string& v) -> common::Result<void> {
      auto p = parsePort(v);
      if (!p) return p.error();
      port = *p;
      return {};
    };
  };
  setters["--admin-port"] = portSetter(options.adminPort);
  setters["--control-port"] = portSetter(options.controlPort);
  setters["--https-port"] = portSetter(options.httpsPort);
  setters["--http-port"] = portSetter(options.httpPort);

  for (size_t i = 0; i < args.size(); ++i) {
    auto it = setters.find(args[i]);
    if (it == setters.end()) return common::fail("unknown switch '{}'", args[i]);
    // Tested before ++i so that no read passes the end. A value is taken as it stands, even if it
    // looks like a switch: "--ca-dir --ca-id 7" sets caDir to "--ca-id" and then fails on "7" as
    // unknown.
    if (i + 1 == args.size()) return common::fail("switch '{}' needs a value", args[i]);
    if (auto r = it->second(args[++i]); !r) return r.error();
  }
  if (options.stateDir.empty()) return common::fail("--state-dir is required");
  // The defaults are not empty, so this check and the next fail only for a list without items,
  // such as ",".
  if (options.instances.empty()) return common::fail("at least one instance is required");
  if (options.endpoints.empty()) return common::fail("at least one endpoint is required");
  return options;
}

}  // namespace sim

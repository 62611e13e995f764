#pragma once
// Syslog client speaking RFC 3164-style lines over the local syslog socket, UDP or TCP.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rsyslog/writer.hpp"

namespace rsyslog {

// Severities (low three bits of a priority) and the facilities we dial with.
// The syslog severities the daemon sends, with their protocol values.
enum Severity : int { kErr = 3, kWarning = 4, kInfo = 6, kDebug = 7 };
inline constexpr int kFacilityDaemon = 3 << 3;
inline constexpr int kFacilityLocal6 = 22 << 3;

// An empty protocol means the local syslog service (/dev/log, /var/run/syslog,
// /var/run/log; datagram first, then stream). Otherwise protocol is "udp" or "tcp" (or
// their 4/6 variants) and address is "host:port".
common::Result<std::unique_ptr<Writer>> DialSyslog(std::string_view protocol, std::string_view address,
                                                   int priority, std::string tag);

// The line formats, exposed for tests. The timestamp is given so the format is testable.
std::string FormatNetworkLine(int priority, std::chrono::system_clock::time_point when,
                              std::string_view hostname, std::string_view tag, int pid,
                              std::string_view message);
std::string FormatLocalLine(int priority, std::chrono::system_clock::time_point when,
                            std::string_view tag, int pid, std::string_view message);

}  // namespace rsyslog

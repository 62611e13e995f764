#pragma once
// Syslog client speaking RFC 3164-style lines over the local syslog socket, UDP or TCP.

#include <chrono>
#include <ctime>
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
common::Result<std::unique_ptr<Writer>> dialSyslog(std::string_view protocol, std::string_view address,
                                                   int priority, std::string tag);

// The audit writer in the Common Event Format: lines tagged "CEF", always over the network;
// an empty protocol fails with "ceflogger: invalid network".
common::Result<std::unique_ptr<Writer>> dialCef(std::string_view protocol, std::string_view address, int priority);

// A writer whose server may not be there yet (a collector that starts after the daemon,
// as at boot): the writer is made whenever the settings can work, and dials again at its
// next line, with the same back-off as after a lost connection. `connected` says how the
// first dial went. Settings that can never work (unknown protocol, priority out of range,
// CEF without a network protocol) fail as with dialSyslog.
struct OpenedWriter {
  std::unique_ptr<Writer> writer;
  common::Result<void> connected;
};
common::Result<OpenedWriter> openSyslog(std::string_view protocol, std::string_view address, int priority,
                                        std::string tag);
common::Result<OpenedWriter> openCef(std::string_view protocol, std::string_view address, int priority);

// The part of a line before its message: "<182>2026-12-17T09:30:02Z proxy1 CEF[812]: " on
// the network, "<30>Dec 17 09:30:02 TAG[812]: " on the local socket. What belongs to the
// process (host name, tag, pid) is written once; the time stamp once per second.
class LineHeader {
 public:
  static LineHeader network(std::string_view hostname, std::string_view tag, int pid);
  static LineHeader local(std::string_view tag, int pid);

  // Valid until the next call.
  std::string_view at(int priority, std::chrono::system_clock::time_point when);

 private:
  LineHeader(bool local, std::string afterStamp) : local_(local), afterStamp_(std::move(afterStamp)) {}

  bool local_;
  std::string afterStamp_;  // " host tag[pid]: " or " tag[pid]: "
  int priority_ = -1;       // of text_; -1 before the first
  std::time_t second_ = 0;  // of text_
  std::string text_;
};

// The line formats, exposed for tests. The timestamp is given so the format is testable.
std::string formatNetworkLine(int priority, std::chrono::system_clock::time_point when,
                              std::string_view hostname, std::string_view tag, int pid,
                              std::string_view message);
std::string formatLocalLine(int priority, std::chrono::system_clock::time_point when,
                            std::string_view tag, int pid, std::string_view message);

}  // namespace rsyslog

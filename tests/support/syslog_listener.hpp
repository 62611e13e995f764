#pragma once
// A UDP port on loopback that collects the datagrams a syslog client sends to it.
//
//   support::SyslogListener syslog;   // settings: syslog_address = "127.0.0.1:<syslog.port()>"
//   auto lines = syslog.datagrams(3);  // waits for up to three

#include <chrono>
#include <string>
#include <vector>

namespace support {

class SyslogListener {
 public:
  SyslogListener();  // throws when no port can be bound
  ~SyslogListener();
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  int port() const { return port_; }

  // The datagrams that arrive until `count` have, or until none has come for `quiet`.
  std::vector<std::string> datagrams(size_t count, std::chrono::milliseconds quiet) const;
  // Every datagram already received, each followed by a line feed; waits for none.
  std::string drain() const;

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace support

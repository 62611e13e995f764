#pragma once
// The event router: decides whether log lines still go to the standard error stream and
// forwards them to syslog once a connection is configured.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rsyslog/writer.hpp"

namespace rsyslog {

struct SyslogSettings {
  std::string protocol;
  std::string address;
  bool auditEventsToSyslog = false;
  bool eventsToStdout = false;
  bool eventsToSyslog = false;
  std::string format;
};

// Configures routing and opens the configured syslog connections, waiting at most
// five seconds for them.
void setup(const SyslogSettings& settings);

bool getShouldWeLogToStdout();

// Sends "<serviceName> <line>" through the event writer, if one exists; errors are ignored.
void debugEvent(std::string_view serviceName, std::string_view line);
void infoEvent(std::string_view serviceName, std::string_view line);
void warningEvent(std::string_view serviceName, std::string_view line);
void errorEvent(std::string_view serviceName, std::string_view line);

// Writes audit events on the audit connection (CEF or plain syslog, as set up), one line
// each, in order, as one batch. Fails with "no audit connection" while none is installed.
// May block on a slow server: call it off the request path.
common::Result<void> sendAuditEvents(std::span<const std::string> events);

// Test seam: whether an audit writer has been installed.
bool hasAuditWriter();

}  // namespace rsyslog

#pragma once
// The event router: decides whether log lines still go to the standard error stream and
// forwards them to syslog once a connection is configured.

#include <memory>
#include <string>
#include <string_view>

#include "rsyslog/writer.hpp"

namespace rsyslog {

struct SyslogSettings {
  std::string Protocol;
  std::string Address;
  bool AuditEventsToSyslog = false;
  bool EventsToStdout = false;
  bool EventsToSyslog = false;
  std::string Format;
};

// Configures routing and opens the configured syslog connections, waiting at most
// five seconds for them.
void Setup(const SyslogSettings& settings);

bool GetShouldWeLogToStdout();

// Sends "<serviceName> <line>" through the event writer, if one exists; errors are ignored.
void DebugEvent(std::string_view serviceName, std::string_view line);
void InfoEvent(std::string_view serviceName, std::string_view line);
void WarningEvent(std::string_view serviceName, std::string_view line);
void ErrorEvent(std::string_view serviceName, std::string_view line);

// Writes one audit event on the audit connection (CEF or plain syslog, as set up). Fails
// with "no audit connection" while none is installed. May block on a slow server: call it
// off the request path.
common::Result<void> SendAuditEvent(std::string_view event);

// Test seam: whether an audit writer has been installed.
bool HasAuditWriter();

}  // namespace rsyslog

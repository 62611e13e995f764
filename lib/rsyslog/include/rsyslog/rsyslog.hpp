#pragma once
// The event router: decides whether log lines still go to the standard error stream and
// forwards them to syslog once a connection is configured. Forwarding only queues the line
// (EventSink): no caller ever waits on a syslog server.

#include <chrono>
#include <cstdint>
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

// Queues "<serviceName> <line>" for the event writer, if one exists; errors are ignored.
void debugEvent(std::string_view serviceName, std::string_view line);
void infoEvent(std::string_view serviceName, std::string_view line);
void warningEvent(std::string_view serviceName, std::string_view line);
void errorEvent(std::string_view serviceName, std::string_view line);
// An error line that says why the process ends: it may take a place kept for such lines.
void fatalEvent(std::string_view serviceName, std::string_view line);

// Writes audit events on the audit connection (CEF or plain syslog, as set up), one line
// each, in order, as one batch. Fails with "no audit connection" while none is installed.
// Waits up to about a second per try on a server that does not read: call it off the
// request path.
common::Result<void> sendAuditEvents(std::span<const std::string> events);

// Audit events the audit connection could not deliver, since start.
std::uint64_t auditEventsLost();
// Log lines that did not reach syslog (queue full or undeliverable), since start.
std::uint64_t eventLinesDropped();
// Waits until the log lines queued so far have been sent or given up, or until the
// deadline; false when the deadline came first.
bool flush(std::chrono::steady_clock::time_point deadline);

// Test seam: whether an audit writer has been installed.
bool hasAuditWriter();

}  // namespace rsyslog

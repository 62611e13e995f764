#include "rsyslog/rsyslog.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platformlog/platformlog.hpp"
#include "rsyslog/event_sink.hpp"
#include "rsyslog/syslog_client.hpp"

namespace rsyslog {
namespace {

constexpr auto kSetupWait = std::chrono::seconds(5);
constexpr int kAuditCefPriority = kFacilityLocal6 | kInfo;  // 182
constexpr int kSyslogPriority = kFacilityDaemon | kInfo;    // 30

// Writers are installed once and serve until the process ends; shared_ptr lets a sender
// use one outside the lock. Never destroyed: threads may log while the process exits.
struct Router {
  std::mutex m;
  bool toStderr = true;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Writer> auditWriter;
};

Router& router() {
  static Router* r = new Router;
  return *r;
}

// Counts the set-up tasks that have finished; outlives Setup when it times out.
struct Completion {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;

  void signal() {
    std::lock_guard lock(m);
    ++done;
    cv.notify_all();
  }
};

// The top of the dialling thread: an exception there would end the process through
// std::terminate; it counts as a failed dial instead.
common::Result<OpenedWriter> dialCatching(const std::function<common::Result<OpenedWriter>()>& dial) {
  try {
    return dial();
  } catch (const std::exception& e) {
    return common::fail("{}", e.what());
  }
}

using Install = std::function<void(std::unique_ptr<Writer>)>;

// A writer whose collector is not there yet is installed all the same: it dials again at
// its next line, with the back-off of a lost connection.
void startDial(std::shared_ptr<Completion> completion, Install install,
               std::function<common::Result<OpenedWriter>()> dial) {
  std::thread([completion, install = std::move(install), dial = std::move(dial)] {
    auto opened = dialCatching(dial);
    if (!opened) {
      platformlog::Printf("Failed to contact syslog {}", opened.error());
    } else {
      if (!opened->connected)
        platformlog::Printf("Failed to contact syslog {}: dialling again as lines come", opened->connected.error());
      install(std::move(opened->writer));
    }
    completion->signal();
  }).detach();
}

std::shared_ptr<EventSink> events() {
  std::lock_guard lock(router().m);
  return router().events;
}

// Queued for the sink's thread; a line it cannot deliver is counted there, never reported
// to the caller.
void forward(std::string_view serviceName, std::string_view line, int severity, bool urgent = false) {
  auto sink = events();
  if (!sink) return;
  if (urgent) sink->offerUrgent(severity, fmt::format("{} {}", serviceName, line));
  else sink->offer(severity, fmt::format("{} {}", serviceName, line));
}

}  // namespace

void setup(const SyslogSettings& settings) {
  bool haveAudit, haveEvent;
  {
    std::lock_guard lock(router().m);
    router().toStderr = settings.eventsToStdout;
    haveAudit = router().auditWriter != nullptr;
    haveEvent = router().events != nullptr;
  }

  auto completion = std::make_shared<Completion>();
  int started = 0;
  if (settings.auditEventsToSyslog && !haveAudit) {
    ++started;
    const auto install = [](std::unique_ptr<Writer> writer) {
      std::lock_guard lock(router().m);
      router().auditWriter = std::move(writer);
    };
    startDial(completion, install, [settings]() -> common::Result<OpenedWriter> {
      if (settings.format == "cef") return openCef(settings.protocol, settings.address, kAuditCefPriority);
      return openSyslog(settings.protocol, settings.address, kSyslogPriority, "NERIN-OLVANE-AUDIT");
    });
  }
  if (settings.eventsToSyslog && !haveEvent) {
    ++started;
    const auto install = [](std::unique_ptr<Writer> writer) {
      auto sink = std::make_shared<EventSink>(std::move(writer));
      std::lock_guard lock(router().m);
      router().events = std::move(sink);
    };
    startDial(completion, install, [settings] {
      return openSyslog(settings.protocol, settings.address, kSyslogPriority, "NERIN-OLVANE");
    });
  }

  std::unique_lock lock(completion->m);
  if (!completion->cv.wait_for(lock, kSetupWait, [&] { return completion->done >= started; }))
    platformlog::Print("Syslog connection setup takes too long");
}

bool getShouldWeLogToStdout() {
  std::lock_guard lock(router().m);
  return router().toStderr;
}

common::Result<void> sendAuditEvents(std::span<const std::string> events) {
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lock(router().m);
    writer = router().auditWriter;
  }
  if (!writer) return common::fail("no audit connection");
  return writer->infoEach(events);
}

std::uint64_t auditEventsLost() {
  std::lock_guard lock(router().m);
  return router().auditWriter ? router().auditWriter->lost() : 0;
}

std::uint64_t eventLinesDropped() {
  auto sink = events();
  return sink ? sink->dropped() : 0;
}

bool flush(std::chrono::steady_clock::time_point deadline) {
  auto sink = events();
  return !sink || sink->flush(deadline);
}

bool hasAuditWriter() {
  std::lock_guard lock(router().m);
  return router().auditWriter != nullptr;
}

void debugEvent(std::string_view s, std::string_view l) { forward(s, l, kDebug); }
void infoEvent(std::string_view s, std::string_view l) { forward(s, l, kInfo); }
void warningEvent(std::string_view s, std::string_view l) { forward(s, l, kWarning); }
void errorEvent(std::string_view s, std::string_view l) { forward(s, l, kErr); }
void fatalEvent(std::string_view s, std::string_view l) { forward(s, l, kErr, true); }

}  // namespace rsyslog

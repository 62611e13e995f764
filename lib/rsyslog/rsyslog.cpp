#include "rsyslog/rsyslog.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ceflogger/ceflogger.hpp"
#include "platformlog/platformlog.hpp"
#include "rsyslog/syslog_client.hpp"

namespace rsyslog {
namespace {

constexpr auto kSetupWait = std::chrono::seconds(5);
constexpr int kAuditCefPriority = kFacilityLocal6 | kInfo;  // 182
constexpr int kSyslogPriority = kFacilityDaemon | kInfo;    // 30

// Writers are installed once and serve until the process ends; shared_ptr lets a sender
// use one outside the lock.
struct Router {
  std::mutex m;
  bool toStderr = true;
  std::shared_ptr<Writer> eventWriter;
  std::shared_ptr<Writer> auditWriter;
};

Router& router() {
  static Router r;
  return r;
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
common::Result<std::unique_ptr<Writer>> dialCatching(const std::function<common::Result<std::unique_ptr<Writer>>()>& dial) {
  try {
    return dial();
  } catch (const std::exception& e) {
    return common::fail("{}", e.what());
  }
}

void startDial(std::shared_ptr<Completion> completion, std::shared_ptr<Writer> Router::*slot,
               std::function<common::Result<std::unique_ptr<Writer>>()> dial) {
  std::thread([completion, slot, dial = std::move(dial)] {
    auto writer = dialCatching(dial);
    if (writer) {
      std::lock_guard lock(router().m);
      router().*slot = std::shared_ptr<Writer>(std::move(*writer));
    } else {
      platformlog::Printf("Failed to contact syslog {}", writer.error());
    }
    completion->signal();
  }).detach();
}

std::shared_ptr<Writer> eventWriter() {
  std::lock_guard lock(router().m);
  return router().eventWriter;
}

template <class Send>
void forward(std::string_view serviceName, std::string_view line, Send send) {
  if (auto writer = eventWriter()) {
    // A failed send is deliberately ignored: logging must never fail the caller.
    (void)send(*writer, fmt::format("{} {}", serviceName, line));
  }
}

}  // namespace

void setup(const SyslogSettings& settings) {
  bool haveAudit, haveEvent;
  {
    std::lock_guard lock(router().m);
    router().toStderr = settings.eventsToStdout;
    haveAudit = router().auditWriter != nullptr;
    haveEvent = router().eventWriter != nullptr;
  }

  auto completion = std::make_shared<Completion>();
  int started = 0;
  if (settings.auditEventsToSyslog && !haveAudit) {
    ++started;
    startDial(completion, &Router::auditWriter, [settings]() -> common::Result<std::unique_ptr<Writer>> {
      if (settings.format == "cef") return ceflogger::Dial(settings.protocol, settings.address, kAuditCefPriority);
      return dialSyslog(settings.protocol, settings.address, kSyslogPriority, "NERIN-OLVANE-AUDIT");
    });
  }
  if (settings.eventsToSyslog && !haveEvent) {
    ++started;
    startDial(completion, &Router::eventWriter, [settings] {
      return dialSyslog(settings.protocol, settings.address, kSyslogPriority, "NERIN-OLVANE");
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

bool hasAuditWriter() {
  std::lock_guard lock(router().m);
  return router().auditWriter != nullptr;
}

void debugEvent(std::string_view s, std::string_view l) { forward(s, l, [](Writer& w, std::string_view t) { return w.debug(t); }); }
void infoEvent(std::string_view s, std::string_view l) { forward(s, l, [](Writer& w, std::string_view t) { return w.info(t); }); }
void warningEvent(std::string_view s, std::string_view l) { forward(s, l, [](Writer& w, std::string_view t) { return w.warning(t); }); }
void errorEvent(std::string_view s, std::string_view l) { forward(s, l, [](Writer& w, std::string_view t) { return w.err(t); }); }

}  // namespace rsyslog

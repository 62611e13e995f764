// olvane-icap: the Olvane Web Proxy daemon.

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "build_identity.hpp"
#include "command_line.hpp"
#include "logging/exit.hpp"
#include "logging/flush.hpp"
#include "logging/logging.hpp"
#include "platformlog/platformlog.hpp"
#include "rsyslog/rsyslog.hpp"
#include "service.hpp"
#include "settings_check.hpp"
#include "settings/config.hpp"

namespace {

constexpr const char* kSettingsFile = "/opt/olvane/etc/web-proxy-config.toml";

[[noreturn]] void exitWith(int status) {
  logging::Flush(std::chrono::steady_clock::now() + logging::kFatalFlushLimit);
  std::exit(status);
}

// Log routing to standard error and syslog, from the [shared] table.
rsyslog::SyslogSettings syslogRouting(const settings::SharedSettings& shared) {
  return rsyslog::SyslogSettings{
      .protocol = shared.syslogProtocol,
      .address = shared.syslogAddress,
      .auditEventsToSyslog = shared.sendAuditEventsToSyslog,
      .eventsToStdout = shared.sendRegularEventsToStdout,
      .eventsToSyslog = shared.sendRegularEventsToSyslog,
      .format = shared.auditEventFormat,
  };
}

// The daemon holds a password for the moment of each login and its settings hold the
// client secret: no core dump may carry them, and no process of the same user may attach
// to read them. OLVANE_DEBUG_DUMPABLE=1 keeps the process dumpable for a debugging
// session (the unit's LimitCORE must allow a core too). Why dumps stay possible, or
// nothing when they do not.
std::string_view forbidCoreDumps() {
  const char* keep = std::getenv("OLVANE_DEBUG_DUMPABLE");
  if (keep != nullptr && std::string_view(keep) == "1") return "OLVANE_DEBUG_DUMPABLE=1";
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "the kernel refused to make the process non-dumpable";
  return {};
}

void printVersion() {
  const std::string version(build_info::Version());
  const std::string revision(build_info::SourceRevision());
  const std::string date(build_info::BuildDate());
  std::printf("Olvane Web Proxy\n");
  std::printf("Version %s (%s)\nBuild date %s\n", version.c_str(), revision.c_str(), date.c_str());
  std::printf("Copyright (c) %s Olvane. All rights reserved.\n", date.substr(0, 4).c_str());
}

// Every problem on standard output, "<key>: <problem>"; status 1 when there is any.
[[noreturn]] void checkSettings() {
  auto problems = icapd::CheckSettingsFile(kSettingsFile, std::chrono::system_clock::now());
  for (const auto& problem : problems) {
    if (problem.key.empty())
      std::printf("%s\n", problem.message.c_str());
    else
      std::printf("%s: %s\n", problem.key.c_str(), problem.message.c_str());
  }
  if (problems.empty()) std::printf("%s: settings OK\n", kSettingsFile);
  std::fflush(stdout);
  exitWith(problems.empty() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view dumpable = forbidCoreDumps();
  // A peer that goes away mid-write must cost only its own connection.
  std::signal(SIGPIPE, SIG_IGN);
  // An exception that escapes any thread ends the process with a FATAL line, through the
  // exit routine that writes what must outlive it.
  logging::ExitProcessOnTerminate();
  // A hangup must not end the daemon while it starts (enrolment can take a while); once the
  // socket listens, the service notes each hangup in the log.
  std::signal(SIGHUP, SIG_IGN);
  // Each request parses a body of up to 16 KiB; without a trim threshold the allocator
  // gives that memory back and takes it again on every request.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);

  const char* level = std::getenv("NERIN_LOG_LEVEL");
  if (!level || !*level) logging::SetLoggingLevel("INFO");

  const std::string usage = icapd::UsageText(argc > 0 ? argv[0] : "olvane-icap");
  auto parsed = icapd::ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.failed) {
    if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(usage.c_str(), stdout);
    exitWith(2);
  }

  icapd::Switches s = parsed.switches;
  if (s.run && s.register_)
    std::fputs("only specify -register or -run\n", stdout);
  else if (s.run || s.register_)
    s.help = false;

  if (s.version || s.v) {
    printVersion();
    exitWith(0);
  }
  if (s.check) checkSettings();
  if (s.help) {
    std::fputs(usage.c_str(), stdout);
    exitWith(1);
  }

  struct stat st;
  if (::stat(kSettingsFile, &st) != 0) {
    std::printf("File %s is missing.\nPlease download the config file from Olvane admin UI\n", kSettingsFile);
    exitWith(1);
  }

  auto loaded = settings::ReadSettings({"web-proxy-config"});
  if (!loaded) {
    if (settings::InMainSettingsFile(loaded.error()))
      platformlog::Fatalf("*** FATAL ERROR {}. Server stopped ***", loaded.error());
    platformlog::Fatalf("*** FATAL ERROR {} ***", loaded.error());
  }
  rsyslog::setup(syslogRouting(loaded->values.shared));
  logging::Infof("Using config file {}", loaded->fileName);
  logging::SetServiceName("OLVANE-WEB-PROXY");
  logging::Infof("Starting Olvane Web Proxy..");
  if (!dumpable.empty()) logging::Warningf("Core dumps are possible ({}): they may hold passwords", dumpable);

  icapd::RunService(loaded->values, s.register_);
}

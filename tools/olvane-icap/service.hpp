#pragma once

namespace settings {
struct Settings;
}

namespace icapd {

struct ServiceStop;

// How the daemon answers a connection's stop report: the reason as the fatal log line
// (status 1), or status 0 once register-only mode is complete.
ServiceStop DaemonStop(bool registerOnly);

// Assembles the running service from the settings read at start and runs it for the rest
// of the process's life. registerOnly: register with the platform, store the certificate,
// exit.
[[noreturn]] void RunService(const settings::Settings& settings, bool registerOnly);

}  // namespace icapd

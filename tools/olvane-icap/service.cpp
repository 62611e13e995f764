#include "service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "assembly.hpp"
#include "audit/format.hpp"
#include "audit/trail.hpp"
#include "build_identity.hpp"
#include "connection_metrics.hpp"
#include "control/ws_dialer.hpp"
#include "exchange_report.hpp"
#include "metrics/http_server.hpp"
#include "metrics_page.hpp"
#include "rsyslog/rsyslog.hpp"
#include "common/task_failure.hpp"
#include "enrollment/cert_context.hpp"
#include "client_conn.hpp"
#include "evaluation/client_registry.hpp"
#include "supervisor/connect.hpp"
#include "control/cred_cache.hpp"
#include "local_socket_server.hpp"
#include "logging/exit.hpp"
#include "logging/logging.hpp"
#include "platformlog/platformlog.hpp"
#include "pki/x509.hpp"
#include "pool.hpp"
#include "restored_instances.hpp"
#include "service_manager.hpp"
#include "sessionstate/restore.hpp"
#include "sessionstate/state_file.hpp"
#include "settings/settings.hpp"

namespace icapd {
namespace asio = boost::asio;

namespace {

using std::chrono::seconds;

// One instance service the daemon can keep control connections to.
struct ServiceDescription {
  bool settings::Settings::*enabled;
  std::string settings::Settings::*endpoint;
  // The service's name: what its connections record with the sessions they announce, the
  // label of its connections' metrics, and its part of its HA status URL.
  const char* name;
  const char* disabledMessage;
};

// Both services speak the "rdp-proxy" protocol; they differ in endpoint and status URL.
constexpr const char* kProtocol = "rdp-proxy";
constexpr ServiceDescription kServices[] = {
    {&settings::Settings::olvaneRdpProxyEnabled, &settings::Settings::olvaneInstanceRdpProxyEndpoint, "rdp-proxy",
     "Proxying RDP traffic is disabled."},
    {&settings::Settings::olvaneRdpMitmEnabled, &settings::Settings::olvaneInstanceRdpMitmEndpoint, "rdp-mitm",
     "Proxying RDP native client traffic is disabled."},
};

// Ends the process through the exit routine, without running destructors: connections
// on other threads may be mid-handshake.
[[noreturn]] void exitWith(int status) { logging::ExitProcess(status); }

// A fatal line of the plain logger (socket set-up and accepting), through the exit routine.
template <class... Args>
[[noreturn]] void plainFatal(fmt::format_string<Args...> format, Args&&... args) {
  platformlog::PrintUrgent(fmt::format(format, std::forward<Args>(args)...));
  exitWith(1);
}

// A part of the service cannot go on: the reason is the fatal log line.
[[noreturn]] void fatal(const common::Error& reason) { logging::Fatalf("{}", reason); }

bool fileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool checkIfHTTPSCertificatesExist(const settings::Settings& settings) {
  return fileExists(settings.certificateFile) && fileExists(settings.privateKeyFile);
}

// A key that cannot be read or belongs to another certificate (a replacement cut short
// after the key) makes the stored pair as good as missing.
bool storedKeyUsable(const enrollment::CertContext& certificates) {
  auto checked = certificates.checkStoredKey();
  if (!checked) logging::Warningf("Stored tls key cannot be used: {}", checked.error());
  return checked.ok();
}

// Whether the stored certificate passes the validity check; a failed check is not an
// error, it only means a new certificate is requested.
bool storedCertificateUsable(enrollment::CertContext& certificates, const settings::Settings& settings) {
  if (!checkIfHTTPSCertificatesExist(settings) || !storedKeyUsable(certificates)) {
    logging::Infof("No existing tls certificate found");
    return false;
  }
  logging::Infof("Checking certificate validity");
  auto url = caListUrl(settings.olvanePublicEndpoint);
  if (!url) logging::Fatalf("{}", url.error());
  auto valid = certificates.CheckCertificateValidity(*url, settings.apiCaCrt, settings.tls.insecure);
  if (!valid) {
    logging::Infof("{}", valid.error());
    return false;
  }
  logging::Infof("Using existing tls certificate");
  return true;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void requestCertificate(enrollment::CertContext& certificates, const std::string& proxyName) {
  logging::Infof("Requesting tls certificate");
  auto subject = pki::ParsePKIXName(certificateSubject(proxyName, hostName()), "/", "\\");
  if (!subject) logging::Fatalf("{}", subject.error());
  auto requested = certificates.RequestCertificate(*subject, {});
  if (!requested) logging::Fatalf("Unable to generate private key and certificate request: {}", requested.error());
}

std::pair<std::shared_ptr<ha::HAResolver>, std::chrono::nanoseconds> createHAResolver(
    const std::string& statusUrl, const settings::Settings& settings) {
  auto resolver = ha::NewHAResolver(haResolverParameters(settings, statusUrl));
  if (!resolver) plainFatal("{}", resolver.error());
  return {std::move(*resolver), seconds(settings.lbCookieRefreshInterval)};
}

// Objects every connection shares; complete before the first connection starts.
struct SharedState {
  const settings::Settings& settings;
  enrollment::CertContext& certificates;
  evaluation::ClientRegistry& clients;
  const control::ClientParameters& clientTemplate;
  const ServiceStop& stop;
  ConnectionCensus& census;
  ConnectionMetrics& connectionMetrics;
  RestoredInstances& restored;
  bool haMode;
};

std::vector<supervisor::ClientConnectParameters> enabledConnections(const SharedState& shared) {
  std::vector<supervisor::ClientConnectParameters> connections;
  for (const ServiceDescription& service : kServices) {
    if (!(shared.settings.*service.enabled)) {
      logging::Infof("{}", service.disabledMessage);
      continue;
    }
    control::ClientParameters params = shared.clientTemplate;
    params.BaseURL = shared.settings.*service.endpoint;
    // Allowed for test platforms; the operator must know that passwords then cross the
    // network in the clear.
    if (control::dialsWithoutTls(params.BaseURL))
      logging::Warningf("Control connection to {} is not encrypted (ws://)", params.BaseURL);
    params.Protocol = kProtocol;
    params.serviceInstance.service = service.name;

    supervisor::ClientConnectParameters entry;
    if (shared.haMode) {
      auto [resolver, refresh] = createHAResolver(
          haStatusUrl(shared.settings.olvanePublicEndpoint, service.name), shared.settings);
      entry.Resolver = std::move(resolver);
      entry.CookieRefreshInterval = refresh;
    }
    entry.Learned = [&restored = shared.restored, name = std::string(service.name)](
                        const supervisor::InstancesKnown& known) { restored.learned(name, known); };
    entry.Factory = std::make_shared<CountedConnectionFactory>(
        service.name, shared.connectionMetrics,
        clientConnFactory(std::move(params), shared.clients, shared.certificates, shared.stop, &shared.census));
    connections.push_back(std::move(entry));
  }
  if (connections.empty()) logging::Fatalf("No clients are enabled in config file, exiting");
  return connections;
}

// The sessions kept across restarts: their writer, none when the setting switches the
// state file off, and the service instances that announced the sessions restored at start.
// Whatever differs from the file is written by the exit routine, whichever way the process
// ends.
struct KeptSessions {
  std::unique_ptr<sessionstate::StateWriter> writer;
  std::unique_ptr<logging::ExitStep> writtenAtExit;
  std::vector<control::ServiceInstance> announcers;
};

// Which restored sessions can still be served: recent enough, of a service still enabled.
std::vector<control::StoredSession> restorable(std::vector<control::StoredSession> loaded,
                                               const settings::Settings& settings) {
  sessionstate::RestorePolicy policy{std::chrono::system_clock::now(),
                                     std::chrono::days(settings.sessionStateMaxAgeDays), {}};
  for (const ServiceDescription& service : kServices)
    if (settings.*service.enabled) policy.enabledServices.push_back(service.name);
  sessionstate::Restored restored = sessionstate::selectRestored(std::move(loaded), policy);
  if (restored.tooOld > 0)
    logging::Infof("Not restored: {} sessions announced more than {} days ago", restored.tooOld,
                   settings.sessionStateMaxAgeDays);
  if (restored.serviceDisabled > 0)
    logging::Infof("Not restored: {} sessions of services no longer enabled", restored.serviceDisabled);
  return std::move(restored.kept);
}

// Restores the sessions kept by the last run and keeps them from now on. Runs before any
// control connection starts, so that no announcement is overwritten by an older one.
KeptSessions keepSessions(const settings::Settings& settings, control::CredCache& cache) {
  const std::string& path = settings.sessionStateFile;
  if (path.empty()) return {};
  std::optional<std::vector<control::StoredSession>> loaded = sessionstate::loadOrSetAside(path);
  if (!loaded) return {};  // a file that cannot be read is not overwritten
  KeptSessions kept;
  const std::size_t read = loaded->size();
  std::vector<control::StoredSession> restored = restorable(std::move(*loaded), settings);
  for (const auto& session : restored) {
    if (session.announcer && std::find(kept.announcers.begin(), kept.announcers.end(), *session.announcer) ==
                                 kept.announcers.end())
      kept.announcers.push_back(*session.announcer);
  }
  cache.restore(std::move(restored));
  kept.writer = std::make_unique<sessionstate::StateWriter>(path, [&cache] { return cache.storedSessions(); });
  if (read != cache.sessionCount()) kept.writer->changed();  // the file still lists those dropped
  cache.onChange([writer = kept.writer.get()] { writer->changed(); });
  kept.writtenAtExit = std::make_unique<logging::ExitStep>(
      [writer = kept.writer.get()](std::chrono::steady_clock::time_point deadline) { writer->flush(deadline); });
  return kept;
}

// How long a stop waits for the exchanges accepted: a login's resolve ends by its own
// limit (10 s) sooner, and the module gives up on a frame after 11 s.
constexpr std::chrono::seconds kStopDrainLimit{11};

const char* signalName(int signal) { return signal == SIGINT ? "interrupt" : "terminated"; }

// Lets every exchange accepted end (a login cut off would pass unchanged) until the limit,
// or until `cut` is set.
asio::awaitable<void> drainExchanges(LocalSocketServer& server, const std::atomic<bool>& cut) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
  while (server.exchangesInFlight() > 0 && !cut && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// A second SIGINT or SIGTERM during the stop: the operator does not want to wait.
asio::awaitable<void> cutOnSecondSignal(std::shared_ptr<asio::signal_set> signals,
                                        std::shared_ptr<std::atomic<bool>> cut) {
  auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  platformlog::PrintUrgent(
      fmt::format("Caught signal {} again: stopping without waiting for the exchanges in progress", signalName(signal)));
  *cut = true;
}

// On SIGINT or SIGTERM: stops accepting (a socket file of the daemon's own is removed
// first, and the connections already in its queue are served), lets every accepted
// exchange end, and ends with status 0 through the exit routine, which writes the
// sessions' last changes and the audit events. Connections not yet accepted stay in a
// handed-over socket's queue for the next process.
asio::awaitable<void> stopOnSignal(std::shared_ptr<asio::signal_set> signals, LocalSocketServer& server,
                                   ServiceManager& manager) {
  auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  manager.stopping();
  platformlog::PrintUrgent(fmt::format("Caught signal {}: shutting down.", signalName(signal)));
  auto cut = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor, cutOnSecondSignal(signals, cut), common::rethrowFailure);
  if (server.ownsSocketFile()) {
    if (auto removed = server.RemoveSocketFile(); !removed) plainFatal("{}", removed.error());
  }
  server.StopAccepting();
  co_await drainExchanges(server, *cut);
  exitWith(0);
}

// SIGHUP asks a daemon to reload; this one reads its settings only at start, so a hangup
// is noted and the daemon serves on with its socket in place.
asio::awaitable<void> noteHangups(std::shared_ptr<asio::signal_set> hangups) {
  for (;;) {
    auto [ec, signal] = co_await hangups->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    logging::Infof("Caught signal hangup: nothing to reload, settings are read at start only");
  }
}

// How long a handed-over socket is left unserved after a restart while the connections to
// the restored sessions' instances come up: well inside the module's bound (11 s), which
// also covers the start before it.
constexpr std::chrono::seconds kRestoredInstancesWait{3};

// A handed-over socket queues the module's connections for as long as nobody accepts them.
// After a restart with restored sessions, they are taken once every restored session's
// instance that can still come has a connection up (or after kRestoredInstancesWait): a
// login that came in meanwhile gets its password instead of passing unchanged for want of
// a connection. Instances their service no longer has are not waited for.
asio::awaitable<void> serveOnceInstancesUp(LocalSocketServer& server, int listener, ServiceManager& manager,
                                           const evaluation::ClientRegistry& clients,
                                           const RestoredInstances& restored) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kRestoredInstancesWait;
  RestoredInstances::Tally tally = restored.tally(clients);
  while (tally.awaited > 0 && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::use_awaitable);
    tally = restored.tally(clients);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logging::Infof("{}", describeWait(tally, waited, kRestoredInstancesWait));
  auto serving = server.Serve(listener, [](const common::Error& reason) { plainFatal("accept error:{}", reason); });
  if (!serving) plainFatal("Listen error:{}", serving.error());
  manager.ready();
}

// Serves the socket the service manager handed over, or else one of its own, bound where
// a stale socket file is first removed; tells the manager once the socket is served.
void listen(asio::io_context& io, LocalSocketServer& server, ServiceManager& manager,
            const evaluation::ClientRegistry& clients, const RestoredInstances& restored) {
  auto onAcceptFailure = [](const common::Error& reason) { plainFatal("accept error:{}", reason); };
  auto handed = ServiceManager::handedListener();
  if (!handed) plainFatal("Listen error:{}", handed.error());
  if (*handed && !restored.empty()) {
    asio::co_spawn(io, serveOnceInstancesUp(server, **handed, manager, clients, restored), common::rethrowFailure);
    return;
  }
  if (*handed) {
    auto serving = server.Serve(**handed, std::move(onAcceptFailure));
    if (!serving) plainFatal("Listen error:{}", serving.error());
  } else {
    // A socket another process listens on is left alone: the start fails instead.
    if (auto removed = server.RemoveSocketFile(); !removed) plainFatal("{}", removed.error());
    auto listening = server.Listen(std::move(onAcceptFailure));
    if (!listening) plainFatal("Listen error:{}", listening.error());
  }
  manager.ready();
}

void serveLocalSocket(asio::io_context& io, LocalSocketServer& server, ServiceManager& manager,
                      const evaluation::ClientRegistry& clients, const RestoredInstances& restored) {
  // Subscribed before the socket exists, so that a stop requested as soon as the socket
  // appears is always orderly (socket file removed, status 0).
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  auto hangups = std::make_shared<asio::signal_set>(io, SIGHUP);
  // Group members (the proxy) may connect; others may not. Stays in force for the
  // process, so files created later are never world-accessible either.
  ::umask(007);
  listen(io, server, manager, clients, restored);
  asio::co_spawn(io, stopOnSignal(std::move(signals), server, manager), common::rethrowFailure);
  asio::co_spawn(io, noteHangups(std::move(hangups)), common::rethrowFailure);
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Where /metrics is served, if anywhere; an address that cannot be used stops the start.
std::optional<asio::ip::tcp::endpoint> metricsEndpoint(const settings::Settings& settings) {
  if (settings.metricsListenAddress.empty()) return std::nullopt;
  auto endpoint = metrics::parseListenAddress(settings.metricsListenAddress, settings.metricsAllowRemote);
  if (!endpoint) logging::Fatalf("{}", endpoint.error());
  return *endpoint;
}

// Sends the trail's batches on the audit connection, on the trail's thread. Events the
// connection loses (a collector that stopped reading or went away) are counted by it; a
// warning says so at most once a minute.
class AuditDelivery {
 public:
  common::Result<void> operator()(std::span<const std::string> lines) {
    auto sent = rsyslog::sendAuditEvents(lines);
    if (!sent) warnAtMostOncePerMinute(sent.error());
    return sent;
  }

 private:
  void warnAtMostOncePerMinute(const common::Error& reason) {
    const auto now = std::chrono::steady_clock::now();
    if (state_->warned && now - state_->lastWarning < audit::Trail::kWarningInterval) return;
    state_->warned = true;
    state_->lastWarning = now;
    logging::Warningf("Audit events could not be delivered: {} ({} lost since start)", reason,
                      rsyslog::auditEventsLost());
  }

  // Shared by the copies std::function makes; used by the trail's one thread only.
  struct State {
    bool warned = false;
    std::chrono::steady_clock::time_point lastWarning{};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The audit trail, writing to the audit connection that the log routing opened; none
// unless audit events are to be sent.
std::unique_ptr<audit::Trail> auditTrail(const settings::SharedSettings& shared, asio::io_context& io) {
  if (!shared.sendAuditEventsToSyslog) return nullptr;
  audit::Trail::Format format = audit::writePlain;
  if (shared.auditEventFormat == "cef")
    format = [](const audit::Event& event, std::string& line) { audit::writeCef(event, build_info::Version(), line); };
  // The warning is logged on the io_context: the thread that drops must not wait on the log.
  auto warn = [&io](std::uint64_t dropped) {
    asio::post(io, [dropped] {
      logging::Warningf("Audit event queue full: events are being dropped ({} since start)", dropped);
    });
  };
  return std::make_unique<audit::Trail>(std::move(format), AuditDelivery{}, std::move(warn));
}

void serveMetrics(metrics::HttpServer& server, const asio::ip::tcp::endpoint& at) {
  if (auto listening = server.listen(at); !listening) logging::Fatalf("Metrics listen error: {}", listening.error());
  logging::Infof("Serving metrics at http://{}/metrics", endpointText(server.local()));
}

}  // namespace

ServiceStop DaemonStop(bool registerOnly) {
  ServiceStop stop;
  stop.Failed = fatal;
  // Register-only mode is complete once one connection has registered (and stored the
  // certificate when it carried the request).
  if (registerOnly) stop.Registered = [] { exitWith(0); };
  return stop;
}

void RunService(const settings::Settings& settings, bool registerOnly) {
  if (settings.tls.insecure)
    logging::Warningf("tls.insecure is set: the platform's TLS certificates and host names are not verified");
  const std::optional<asio::ip::tcp::endpoint> metricsAt = registerOnly ? std::nullopt : metricsEndpoint(settings);
  // Process-wide state: everything below lives until the process ends.
  enrollment::CertContext certificates(settings.certificateFile, settings.privateKeyFile);
  if (!storedCertificateUsable(certificates, settings)) requestCertificate(certificates, settings.webProxyName);

  control::CredCache cache;
  KeptSessions sessions = registerOnly ? KeptSessions{} : keepSessions(settings, cache);
  evaluation::ClientRegistry clients;
  const control::ClientParameters clientTemplate = clientParameterTemplate(settings, cache);
  const bool haMode = settings.enableHaMode && !registerOnly;
  const ServiceStop stop = DaemonStop(registerOnly);
  ServiceManager manager;
  ConnectionCensus census(manager);

  ConnectionMetrics connectionMetrics;
  RestoredInstances restored(std::move(sessions.announcers));
  auto connections = enabledConnections(
      {settings, certificates, clients, clientTemplate, stop, census, connectionMetrics, restored, haMode});

  asio::io_context io;
  supervisor::SupervisorOptions supervision;
  supervision.Lost = fatal;
  supervisor::Connect(io.get_executor(), std::move(connections), std::move(supervision));

  ExchangeMetrics exchangeMetrics;
  const std::unique_ptr<audit::Trail> trail = registerOnly ? nullptr : auditTrail(settings.shared, io);
  // The events of every login finished before the process ends go out first.
  std::optional<logging::ExitStep> auditAtExit;
  if (trail) auditAtExit.emplace([trail = trail.get()](std::chrono::steady_clock::time_point deadline) {
    trail->flush(deadline);
  });
  ExchangeReport report(exchangeMetrics, trail.get(), hostName());
  metrics::HttpServer metricsServer(io, [&] {
    return renderMetrics(
        {exchangeMetrics, connectionMetrics, cache, settings.certificateFile, trail.get(), sessions.writer.get()});
  });
  std::optional<LocalSocketServer> server;
  // Register mode keeps the pool alive with no socket until a connection has registered
  // and ended the process.
  auto idle = asio::make_work_guard(io);
  if (!registerOnly) {
    server.emplace(io, reportingEvaluator(cache, clients, report));
    serveLocalSocket(io, *server, manager, clients, restored);
    manager.startWatchdog(io);
    if (metricsAt) serveMetrics(metricsServer, *metricsAt);
  }
  RunPool(io);
  logging::Fatalf("Service stopped");
}

}  // namespace icapd

#pragma once
// The daemon's settings as one typed value, read once at start and passed down to what
// needs it. Tables of the file ([tls], [shared]) are nested structs.
//
// The fields carry no defaults of their own: the value used for an absent key is in the
// table of keys (keys.cpp), and defaults() or a read file applies it. A value-initialised
// Settings holds zeros, not the defaults.

#include <cstdint>
#include <string>

namespace settings {

// [tls]: outgoing TLS connections.
struct TlsSettings {
  bool insecure{};
  std::string trustAnchorsFile{};

  bool operator==(const TlsSettings&) const = default;
};

// [shared]: log routing to standard error and syslog.
struct SharedSettings {
  bool sendRegularEventsToStdout{};
  bool sendRegularEventsToSyslog{};
  std::string syslogProtocol{};
  std::string syslogAddress{};
  bool sendAuditEventsToSyslog{};
  std::string auditEventFormat{};

  bool operator==(const SharedSettings&) const = default;
};

struct Settings {
  std::string olvanePublicEndpoint{};
  std::string apiCaCrt{};
  std::string authCredentialsClientId{};
  std::string authCredentialsClientSecret{};
  std::string webProxyName{};
  std::string certificateFile{};
  std::string privateKeyFile{};
  bool olvaneRdpProxyEnabled{};
  std::string olvaneInstanceRdpProxyEndpoint{};
  bool olvaneRdpMitmEnabled{};
  std::string olvaneInstanceRdpMitmEndpoint{};
  std::int64_t wsKeepaliveIntervalSec{};
  std::string targetBlacklist{};
  bool enableHaMode{};
  std::string knownLbCookies{};
  std::int64_t maxInstances{};
  std::int64_t lbCookieRefreshInterval{};
  std::string metricsListenAddress{};
  bool metricsAllowRemote{};
  std::string sessionStateFile{};
  std::int64_t sessionStateMaxAgeDays{};
  TlsSettings tls{};
  SharedSettings shared{};

  bool operator==(const Settings&) const = default;
};

}  // namespace settings

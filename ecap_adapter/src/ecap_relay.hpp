#pragma once
// The eCAP side of the relay: one request-modifying service and its transaction. Every
// operation runs inside a call from the proxy; the exchange with the daemon blocks that call.

// libecap's public headers rely on its configure results being defined first.
#include <libecap/common/autoconf.h>

#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/forward.h>
#include <libecap/common/memory.h>

#include <iosfwd>
#include <string>

namespace Adapter {

using libecap::size_type;

// The daemon's local socket; a built-in path, not a setting.
inline constexpr char socket_name_[] = "/opt/olvane/sockets/socket";

class Service : public libecap::adapter::Service {
 public:
  // About
  std::string uri() const override;
  std::string tag() const override;
  void describe(std::ostream& os) const override;

  // Configuration: the service has no settings.
  void configure(const libecap::Options& cfg) override;
  void reconfigure(const libecap::Options& cfg) override;

  // Lifecycle
  void start() override;
  void stop() override;
  void retire() override;

  // Scope
  bool wantsUrl(const char* url) const override;

  // Work
  MadeXactionPointer makeXaction(libecap::host::Xaction* hostx) override;
};

class Xaction : public libecap::adapter::Xaction {
 public:
  Xaction(libecap::shared_ptr<const Service> service, libecap::host::Xaction* hostx);
  ~Xaction() override;
  Xaction(const Xaction&) = delete;
  Xaction& operator=(const Xaction&) = delete;

  // Meta-information: none.
  const libecap::Area option(const libecap::Name& name) const override;
  void visitEachOption(libecap::NamedValueVisitor& visitor) const override;

  // Lifecycle
  void start() override;
  void stop() override;

  // Adapted body transmission control
  void abDiscard() override;
  void abMake() override;
  void abMakeMore() override;
  void abStopMaking() override;

  // Adapted body content extraction and consumption
  libecap::Area abContent(size_type offset, size_type size) override;
  void abContentShift(size_type size) override;

  // Virgin body state notification
  void noteVbContentDone(bool atEnd) override;
  void noteVbContentAvailable() override;

  // Exchange with the daemon: one connection per call, opened and closed here.
  // 0 once connected (whatever happened next), -1 when no connection could be made.
  static int sendToOlvane(const std::string& frame, std::string& reply);
  static void processRequest(int sock, const std::string& frame, std::string& reply);
  static bool send_request(int sock, const std::string& frame);
  static bool get_response(int sock, std::string& reply);

 private:
  enum OperationState { opUndecided = 0, opOn = 1, opComplete = 2, opNever = 3 };

  void editRequestHeaders();
  void adaptWaitingBody();
  // Hands the body to the daemon and swaps in its replacement, if it sends one.
  void adaptContent(std::string& body, const std::string& uri);
  void correctContentLength(std::size_t oldSize, std::size_t newSize);

  void stopVb();  // stops receiving the virgin body, if we are receiving it
  libecap::host::Xaction* lastHostCall();  // clears hostx for one final call

  libecap::shared_ptr<const Service> service;
  libecap::host::Xaction* hostx;       // null once the host may no longer be called
  std::string buffer;                  // body bytes not yet taken by the host
  std::string origUserAgent;           // User-Agent as received, session mark included
  libecap::Header* headers = nullptr;  // of the adapted message, which the host keeps alive
  OperationState receivingVb = opUndecided;
  OperationState sendingAb = opUndecided;
};

}  // namespace Adapter

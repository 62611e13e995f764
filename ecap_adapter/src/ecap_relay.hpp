#pragma once
// The eCAP side of the relay: one request-modifying service and its transaction. Every
// operation here runs inside a call from the proxy, on its thread. A request whose body may
// be small is held back until the body is complete; the exchange with the daemon then runs
// on the module's own event loop (ExchangeLoop), and its outcome is applied when the proxy
// resumes the transaction. Only then does the adapted request, final, go to the proxy.
// Any other body streams through with bounded memory: the module takes virgin bytes only
// while it holds fewer than heldBodyBound of them, and more as the proxy takes adapted ones.

// libecap's public headers rely on its configure results being defined first.
#include <libecap/common/autoconf.h>

#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/forward.h>
#include <libecap/common/memory.h>

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "body_buffer.hpp"
#include "daemon_exchange.hpp"
#include "exchange_loop.hpp"

namespace Adapter {

using libecap::size_type;

// Slightly above the daemon's own bound on resolving a password (10 s), so that the daemon
// normally answers first.
inline constexpr std::chrono::milliseconds defaultExchangeTimeout{11000};

// Body bytes a transaction takes from the proxy while it holds fewer than this many. When
// the virgin body ends, the module takes what the proxy still holds for it (the proxy's own
// body buffer, itself bounded), so a transaction holds at most about twice this.
inline constexpr size_type heldBodyBound = 64 * 1024;

class Service : public libecap::adapter::Service {
 public:
  // About
  std::string uri() const override;
  std::string tag() const override;
  void describe(std::ostream& os) const override;
  bool makesAsyncXactions() const override { return true; }

  // Configuration: one optional setting, "exchange_timeout_ms", the bound on each exchange
  // in milliseconds (default defaultExchangeTimeout). Anything else is ignored.
  void configure(const libecap::Options& cfg) override;
  void reconfigure(const libecap::Options& cfg) override;

  // Lifecycle
  void start() override;
  // While exchanges are out, the proxy waits at most a millisecond between resumes.
  void suspend(timeval& timeout) override;
  // Hands finished exchanges to their transactions (on the proxy's thread).
  void resume() override;
  void stop() override;
  void retire() override;

  // Scope
  bool wantsUrl(const char* url) const override;

  // Work
  MadeXactionPointer makeXaction(libecap::host::Xaction* hostx) override;

  // Starts an exchange for a transaction; false when the limit of exchanges in flight is
  // reached or the loop cannot run.
  bool submitExchange(std::string frame, std::shared_ptr<ExchangeClaim> claim,
                      ExchangeLoop::Done done) const;
  // The host has ended the transaction holding the claim: its exchange is closed early.
  void abandonExchange(ExchangeClaim& claim) const;

 private:
  std::chrono::milliseconds exchangeTimeout = defaultExchangeTimeout;
  // Owned here so that its thread ends (joined) with the service.
  std::unique_ptr<ExchangeLoop> exchanges = std::make_unique<ExchangeLoop>();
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
  // Called by the host after this transaction asked for it (hostx->resume()), once an
  // exchange has finished.
  void resume() override;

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

  // Set once by the service that made this transaction; outcomes of exchanges find their
  // transaction through it, and find nothing once the host has let it go.
  libecap::weak_ptr<Xaction> self;

  // Keeps the outcome of this transaction's exchange and asks the host to resume it; an
  // outcome for a transaction the host has stopped is dropped.
  void noteExchangeDone(ExchangeOutcome outcome);

 private:
  enum OperationState { opUndecided = 0, opOn = 1, opComplete = 2, opNever = 3 };
  // Where the body is on its way: the adapted message goes to the host only in passing.
  enum class BodyRoute {
    passing,     // handed to the host as it comes (or no body)
    collecting,  // held back until it is complete or proves too long for the daemon
    exchanging,  // complete and with the daemon
  };

  void editRequestHeaders();
  void startExchange();
  void applyExchange(ExchangeOutcome outcome);
  void replaceBody(std::string replacement);
  void handOver();  // gives the adapted message to the host; its body follows from buffer

  // Takes virgin body bytes while fewer than heldBodyBound are held, or all the host has.
  void pullVirgin(bool all = false);
  void abandonExchange();
  void stopVb();  // stops receiving the virgin body, if we are receiving it
  libecap::host::Xaction* lastHostCall();  // clears hostx for one final call

  libecap::shared_ptr<const Service> service;
  libecap::host::Xaction* hostx;       // null once the host may no longer be called
  BodyBuffer buffer;                   // body bytes not yet taken by the host
  std::string origUserAgent;           // User-Agent as received, session mark included
  libecap::Header* headers = nullptr;  // of the adapted message
  OperationState receivingVb = opUndecided;
  OperationState sendingAb = opUndecided;

  libecap::shared_ptr<libecap::Message> adapted;  // kept alive by us until the host has it
  std::string requestUri;
  BodyRoute route = BodyRoute::passing;
  bool vbEnded = false;  // the host said the virgin body is done
  bool vbAtEnd = false;  // ... and that it was complete
  std::optional<ExchangeOutcome> finishedExchange;  // waiting for the host's resume
  std::shared_ptr<ExchangeClaim> exchangeClaim;     // while an exchange is out
};

}  // namespace Adapter

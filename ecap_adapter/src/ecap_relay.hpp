#pragma once
// The eCAP side of the relay: one request-modifying service and its transaction. Every
// operation here runs inside a call from the proxy, on its thread. A request whose body may
// be small is held back until the body is complete; the exchange with the daemon then runs
// on the module's own event loop (ExchangeLoop), and its outcome is applied when the proxy
// resumes the transaction. Only then does the adapted request, final, go to the proxy.
// Any other body streams through with bounded memory: the module takes virgin bytes only
// while it holds fewer than heldBodyBound of them, and more as the proxy takes adapted ones.
// A body held back that has not ended within the exchange bound goes on unchanged, as it
// comes; a client that goes away while its body is held back ends the adaptation, so no
// request leaves with a body cut short.
//
// The loop's thread starts with the first exchange and lives as long as the service. Squid
// never retires the service while it runs, so inside Squid the thread lives until the
// process ends; it is joined only where the service object is destroyed (in the unit tests,
// at their exit), never on a reconfigure.

// libecap's public headers rely on its configure results being defined first.
#include <libecap/common/autoconf.h>

#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/forward.h>
#include <libecap/common/memory.h>

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "body_buffer.hpp"
#include "daemon_exchange.hpp"
#include "exchange_loop.hpp"
#include "refusal_log.hpp"

namespace Adapter {

using libecap::size_type;

// Slightly above the daemon's own bound on resolving a password (10 s), so that the daemon
// normally answers first.
inline constexpr std::chrono::milliseconds defaultExchangeTimeout{11000};

// Body bytes a transaction takes from the proxy while it holds fewer than this many. When
// the virgin body ends, the module takes what the proxy still holds for it (the proxy's own
// body buffer, itself bounded), so a transaction holds at most about twice this.
inline constexpr size_type heldBodyBound = 64 * 1024;

class Xaction;

// Transactions holding a body back, by the time their hold ends; the host's thread only.
class CollectDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  using Entry = std::multimap<Clock::time_point, Xaction*>::iterator;

  Entry add(Clock::time_point when, Xaction& xaction) { return byTime_.emplace(when, &xaction); }
  void remove(Entry entry) { byTime_.erase(entry); }
  bool empty() const { return byTime_.empty(); }
  // The earliest hold still running, if any.
  std::optional<Clock::time_point> next() const;
  // Takes out the first transaction whose hold has ended by `now`; null when none has.
  Xaction* takeDue(Clock::time_point now);
  Entry none() { return byTime_.end(); }

 private:
  std::multimap<Clock::time_point, Xaction*> byTime_;
};

class Service : public libecap::adapter::Service {
 public:
  // About
  std::string uri() const override;
  std::string tag() const override;
  void describe(std::ostream& os) const override;
  bool makesAsyncXactions() const override { return true; }

  // Configuration: one optional setting, "exchange_timeout_ms", the bound on each exchange
  // and on holding a body back, in milliseconds (default defaultExchangeTimeout). A value
  // out of range keeps the bound in force, with one line in the proxy's log: a typo never
  // switches the module off. Anything else is ignored.
  void configure(const libecap::Options& cfg) override;
  void reconfigure(const libecap::Options& cfg) override;
  std::chrono::milliseconds exchangeBound() const { return exchangeTimeout; }

  // Lifecycle
  void start() override;
  // While exchanges are out, the proxy waits at most a millisecond between resumes; while
  // a body is held back, no longer than until its hold ends.
  void suspend(timeval& timeout) override;
  // Hands finished exchanges to their transactions and ends holds that are due (on the
  // proxy's thread).
  void resume() override;
  void stop() override;
  void retire() override;

  // Scope
  bool wantsUrl(const char* url) const override;

  // Work
  MadeXactionPointer makeXaction(libecap::host::Xaction* hostx) override;

  // Starts an exchange for a transaction; false, with one line in the proxy's log (at most
  // one a minute for each cause), when it cannot be started.
  bool submitExchange(std::string frame, std::shared_ptr<ExchangeClaim> claim,
                      ExchangeLoop::Done done) const;
  // The host has ended the transaction holding the claim: its exchange is closed early.
  void abandonExchange(ExchangeClaim& claim) const;
  // The holds of bodies held back; the host's thread only.
  CollectDeadlines& collectDeadlines() const { return *holds; }
  // The host's URI, the value of "X-Ecap"; known once the first transaction is made.
  const std::string& hostUri() const { return hostUri_; }

 private:
  void noteRefusal(RefusalLog::Cause cause) const;

  std::chrono::milliseconds exchangeTimeout = defaultExchangeTimeout;
  // The loop and its thread live as long as the service (see the top of this file).
  std::unique_ptr<ExchangeLoop> exchanges = std::make_unique<ExchangeLoop>();
  std::unique_ptr<CollectDeadlines> holds = std::make_unique<CollectDeadlines>();
  std::unique_ptr<RefusalLog> refusals = std::make_unique<RefusalLog>();
  std::string hostUri_;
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
  // The body held back has not ended within the bound: it goes on unchanged, as it comes.
  void noteHoldEnded();

 private:
  enum OperationState { opUndecided = 0, opOn = 1, opComplete = 2, opNever = 3 };
  // Where the transaction is. The adapted message goes to the host only when it enters
  // `passing`; `finished` is the only stage in which the host is never called again.
  enum class Stage {
    created,     // before start
    collecting,  // the body is held back until it ends, outgrows the window or its hold ends
    exchanging,  // the body is complete and with the daemon (its outcome may wait for resume)
    passing,     // the adapted message is the host's; its body follows from buffer
    finished,    // stopped, or the last host call made
  };
  static bool allowed(Stage from, Stage to);
  void enter(Stage next);

  void editRequestHeaders();
  std::optional<std::string> declaredLength() const;  // Content-Length, if any
  void startCollecting();
  void startExchange();
  void applyExchange(ExchangeOutcome outcome);
  void replaceBody(WipedBytes replacement);
  void handOver();  // gives the adapted message to the host; its body follows from buffer
  void abortAdaptation();  // the last host call: the request goes nowhere

  // Takes virgin body bytes while fewer than heldBodyBound are held, or all the host has.
  void pullVirgin(bool all = false);
  void abandonExchange();
  void endHold();
  void stopVb();  // stops receiving the virgin body, if we are receiving it
  libecap::host::Xaction* lastHostCall();  // clears hostx for one final call

  libecap::shared_ptr<const Service> service;
  libecap::host::Xaction* hostx;       // null once the host may no longer be called
  BodyBuffer buffer;                   // body bytes not yet taken by the host
  libecap::Area origUserAgent;         // User-Agent as received, session mark included
  libecap::Header* headers = nullptr;  // of the adapted message
  OperationState receivingVb = opUndecided;
  OperationState sendingAb = opUndecided;

  Stage stage = Stage::created;
  libecap::shared_ptr<libecap::Message> adapted;  // kept alive by us until the host has it
  libecap::Area requestUri;  // only for a request with a body
  CollectDeadlines::Entry hold;                     // while collecting
  std::shared_ptr<ExchangeClaim> exchangeClaim;     // while exchanging
  std::optional<ExchangeOutcome> finishedExchange;  // exchanging, waiting for the host's resume
};

}  // namespace Adapter

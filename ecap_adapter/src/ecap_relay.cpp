#include "ecap_relay.hpp"

#include <libecap/common/errors.h>
#include <libecap/common/header.h>
#include <libecap/common/log.h>
#include <libecap/common/message.h>
#include <libecap/common/name.h>
#include <libecap/common/names.h>
#include <libecap/common/registry.h>
#include <libecap/host/host.h>
#include <libecap/host/xaction.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "localframe/localframe.hpp"
#include "relay_rules.hpp"

// A broken precondition goes to the host as libecap's exception, naming the condition as
// written here. The file name is fixed so that reports do not depend on the build path.
#define RELAY_MUST(cond) ((cond) ? (void)0 : libecap::Throw(#cond, "ecap_relay", __LINE__))

namespace Adapter {
namespace {

const libecap::Name& userAgentName() {
  static const libecap::Name name("User-Agent");
  return name;
}

const libecap::Name& xEcapName() {
  static const libecap::Name name("X-Ecap");
  return name;
}

const libecap::Name& transferEncodingName() {
  static const libecap::Name name("Transfer-Encoding");
  return name;
}

const libecap::Name& contentTypeName() {
  static const libecap::Name name("Content-Type");
  return name;
}

const libecap::Name& exchangeTimeoutOption() {
  static const libecap::Name name("exchange_timeout_ms");
  return name;
}

// The longest bound an operator may set: ten minutes.
constexpr long maxExchangeTimeoutMs = 600000;

// The proxy's thread waits at most this long between resumes while exchanges are out.
constexpr suseconds_t busyWaitMicroseconds = 1000;

// Where the proxy reports at its default verbosity (Squid: level 1, cache.log).
const libecap::LogVerbosity hostLogVerbosity(libecap::LogVerbosity::Mask{libecap::ilNormal} | libecap::flApplication);

// The module's lines, each starting with a line feed, go to the proxy's standard error and,
// one entry per line, through the host's debug stream: a proxy run without a console (Squid
// under systemd, without -d) discards its standard error but keeps its own log.
// Host thread only, as every host call.
void diagnose(std::string_view lines) {
  if (lines.empty()) return;
  std::cerr << lines << std::flush;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    if (end > start) {
      if (std::ostream* log = libecap::MyHost().openDebug(hostLogVerbosity)) {
        *log << lines.substr(start, end - start);
        libecap::MyHost().closeDebug(log);
      }
    }
    start = end + 1;
  }
}

// The bytes an area holds, without copying them.
std::string_view view(const libecap::Area& area) { return {area.start, area.size}; }

// An area the transaction may keep: one with details is kept alive by them (Squid hands
// out its own copies so); one without points into the host's storage, which may change
// under it, and is copied.
libecap::Area kept(libecap::Area area) {
  if (area.details || area.size == 0) return area;
  return libecap::Area::FromTempBuffer(area.start, area.size);
}

// A field's value as the host holds it for us (its own copy); empty when absent.
libecap::Area valueOf(const libecap::Header& header, const libecap::Name& name) {
  return header.hasAny(name) ? header.value(name) : libecap::Area();
}

// The "exchange_timeout_ms" option as a duration: absent, the default; out of range,
// nothing, so that the bound in force stays.
std::optional<std::chrono::milliseconds> exchangeTimeoutFrom(const libecap::Options& cfg) {
  const libecap::Area value = cfg.option(exchangeTimeoutOption());
  if (!value.size) return defaultExchangeTimeout;
  const std::string text = value.toString();
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || ms < 1 || ms > maxExchangeTimeoutMs)
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

// ---- Service ----

std::string Service::uri() const { return "ecap://olvane.com/ecap/services/olvane"; }

std::string Service::tag() const { return "1.0"; }

void Service::describe(std::ostream& os) const {
  os << "A modifying adapter from " << std::string("ECAP Relay") << " v" << tag();
}

void Service::configure(const libecap::Options& cfg) {
  if (const auto bound = exchangeTimeoutFrom(cfg)) {
    exchangeTimeout = *bound;
    return;
  }
  // Throwing here would have the proxy mark the service down and let every request by the
  // module, session mark and all: the bound in force stays instead.
  const std::string value = cfg.option(exchangeTimeoutOption()).toString();
  diagnose("\nInvalid exchange_timeout_ms \"" + value +
           "\" (a whole number of milliseconds from 1 to 600000): keeping " +
           std::to_string(exchangeTimeout.count()));
}

void Service::reconfigure(const libecap::Options& cfg) { configure(cfg); }
void Service::start() {}
void Service::stop() {}
void Service::retire() {}

void Service::suspend(timeval& timeout) {
  const auto shortenTo = [&](std::chrono::microseconds wait) {
    const auto asked = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
    if (wait >= asked) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timeout = timeval{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((wait - seconds).count())};
  };
  if (exchanges->outstanding() > 0) {
    auto wait = std::chrono::microseconds(busyWaitMicroseconds);
    // A daemon that does not accept: nothing can come back before the next attempt.
    if (const auto quiet = exchanges->quietUntil())
      wait = std::max<std::chrono::microseconds>(
          wait, std::chrono::ceil<std::chrono::milliseconds>(*quiet - DaemonExchange::Clock::now()));
    shortenTo(wait);
  }
  if (const auto nextHoldEnd = holds->next()) {
    // Whole milliseconds: Squid rounds the wait down to them, and would spin on less.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nextHoldEnd - CollectDeadlines::Clock::now());
    shortenTo(std::max<std::chrono::microseconds>(left, std::chrono::milliseconds(1)));
  }
}

void Service::resume() {
  if (exchanges->outstanding() > 0) {
    for (std::size_t lost = exchanges->deliverFinished(); lost > 0; --lost)
      noteRefusal(RefusalLog::Cause::outcomeLost);
  }
  // Called on every turn of the proxy's loop: the clock is read only when something waits
  // on it.
  if (holds->empty() && !refusals->pending()) return;
  const auto now = CollectDeadlines::Clock::now();
  while (Xaction* xaction = holds->takeDue(now)) {
    try {
      xaction->noteHoldEnded();
    } catch (...) {
      // The host's calls may throw; the other holds still end.
    }
  }
  if (const auto lines = refusals->flush(now)) diagnose(*lines);
}

bool Service::wantsUrl(const char*) const { return true; }

Service::MadeXactionPointer Service::makeXaction(libecap::host::Xaction* hostx) {
  // The host's URI never changes; asked once, on the host's thread, where every
  // transaction begins.
  if (hostUri_.empty()) hostUri_ = libecap::MyHost().uri();
  libecap::shared_ptr<Xaction> xaction(
      new Xaction(std::tr1::static_pointer_cast<const Service>(self), hostx));
  xaction->self = xaction;
  return xaction;
}

bool Service::submitExchange(std::string frame, std::shared_ptr<ExchangeClaim> claim,
                             ExchangeLoop::Done done) const {
  switch (exchanges->submit(std::move(frame), DaemonExchange::Clock::now() + exchangeTimeout,
                            std::move(claim), std::move(done))) {
    case ExchangeLoop::Submitted::accepted:
      return true;
    case ExchangeLoop::Submitted::atLimit:
      noteRefusal(RefusalLog::Cause::atLimit);
      return false;
    case ExchangeLoop::Submitted::loopUnavailable:
      noteRefusal(RefusalLog::Cause::loopUnavailable);
      return false;
  }
  return false;
}

void Service::noteRefusal(RefusalLog::Cause cause) const {
  if (const auto line = refusals->note(cause, RefusalLog::Clock::now())) diagnose(*line);
}

void Service::abandonExchange(ExchangeClaim& claim) const { exchanges->abandon(claim); }

// ---- CollectDeadlines ----

std::optional<CollectDeadlines::Clock::time_point> CollectDeadlines::next() const {
  if (byTime_.empty()) return std::nullopt;
  return byTime_.begin()->first;
}

Xaction* CollectDeadlines::takeDue(Clock::time_point now) {
  if (byTime_.empty() || byTime_.begin()->first > now) return nullptr;
  Xaction* const due = byTime_.begin()->second;
  byTime_.erase(byTime_.begin());
  return due;
}

// ---- Xaction: lifecycle ----

Xaction::Xaction(libecap::shared_ptr<const Service> aService, libecap::host::Xaction* aHostx)
    : service(aService), hostx(aHostx), hold(aService->collectDeadlines().none()) {}

Xaction::~Xaction() {
  endHold();
  abandonExchange();
  if (libecap::host::Xaction* x = hostx) {
    hostx = nullptr;
    x->adaptationAborted();
  }
}

const libecap::Area Xaction::option(const libecap::Name&) const { return libecap::Area(); }

void Xaction::visitEachOption(libecap::NamedValueVisitor&) const {}

// The stages a transaction moves through; anything else is a fault in this file.
bool Xaction::allowed(Stage from, Stage to) {
  switch (from) {
    case Stage::created:
      return to == Stage::collecting || to == Stage::passing || to == Stage::finished;
    case Stage::collecting:
      return to == Stage::exchanging || to == Stage::passing || to == Stage::finished;
    case Stage::exchanging:
      return to == Stage::passing || to == Stage::finished;
    case Stage::passing:
      return to == Stage::finished;
    case Stage::finished:
      return to == Stage::finished;
  }
  return false;
}

void Xaction::enter(Stage next) {
  assert(allowed(stage, next));
  if (stage == Stage::collecting) endHold();
  if (stage == Stage::exchanging) abandonExchange();
  stage = next;
  if (stage == Stage::finished) finishedExchange.reset();
}

void Xaction::start() {
  RELAY_MUST(hostx);

  // Only requests are relayed; anything else (the service configured for responses) has no
  // request URI to send and goes on untouched.
  const auto* requestLine = dynamic_cast<const libecap::RequestLine*>(&hostx->virgin().firstLine());
  if (!requestLine) {
    receivingVb = opNever;
    sendingAb = opNever;
    enter(Stage::finished);
    lastHostCall()->useVirgin();
    return;
  }

  adapted = hostx->virgin().clone();
  RELAY_MUST(adapted != 0);
  headers = &adapted->header();
  editRequestHeaders();

  // The adapted message is a clone of the virgin one: without a body here, there is none.
  if (!adapted->body()) {
    receivingVb = opNever;
    sendingAb = opNever;
    enter(Stage::finished);
    lastHostCall()->useAdapted(adapted);
    return;
  }
  // Only a request with a body is ever sent to the daemon: keep its URI for the frame.
  requestUri = kept(requestLine->uri());

  receivingVb = opOn;
  hostx->vbMake();
  // A body that may fit the daemon's window is held back whole: the request must not
  // leave before its final body and Content-Length are known.
  if (bodyMayFitWindow(declaredLength()))
    startCollecting();
  else
    handOver();
}

void Xaction::stop() {
  hostx = nullptr;
  enter(Stage::finished);
}

void Xaction::resume() {
  if (stage != Stage::exchanging || !finishedExchange) return;
  ExchangeOutcome outcome = std::move(*finishedExchange);
  finishedExchange.reset();
  applyExchange(std::move(outcome));
}

// The session mark leaves with the browser's User-Agent only in the copy kept for the
// daemon; upstream sees the value cut just before "Session=". Every request takes this
// path, so nothing is copied here that the host does not copy anyway: the value kept is the
// host's own copy (kept() copies only an area the host did not give away), and the host
// copies what it is given to add (libecap's Header::add takes an area valid for the call
// only).
void Xaction::editRequestHeaders() {
  if (headers->hasAny(userAgentName())) {
    origUserAgent = kept(headers->value(userAgentName()));
    if (const auto upstream = withoutSessionMark(view(origUserAgent))) {
      headers->removeAny(userAgentName());
      headers->add(userAgentName(), libecap::Area(upstream->data(), upstream->size()));
    }
  }
  const std::string& hostUri = service->hostUri();
  headers->add(xEcapName(), libecap::Area(hostUri.data(), hostUri.size()));
}

std::optional<std::string> Xaction::declaredLength() const {
  if (!headers->hasAny(libecap::headerContentLength)) return std::nullopt;
  return headers->value(libecap::headerContentLength).toString();
}

// ---- Xaction: the exchange ----

// The hold ends after the exchange bound: a body still open by then is not a login form
// posted whole, and holding it longer would hold up what the client streams.
void Xaction::startCollecting() {
  enter(Stage::collecting);
  hold = service->collectDeadlines().add(
      CollectDeadlines::Clock::now() + service->exchangeBound(), *this);
}

void Xaction::endHold() {
  if (hold == service->collectDeadlines().none()) return;
  service->collectDeadlines().remove(std::exchange(hold, service->collectDeadlines().none()));
}

void Xaction::noteHoldEnded() {
  hold = service->collectDeadlines().none();  // taken out by the service
  if (stage != Stage::collecting) return;
  handOver();
}

void Xaction::startExchange() {
  const libecap::Area transferEncoding = valueOf(*headers, transferEncodingName());
  const libecap::Area contentType = valueOf(*headers, contentTypeName());
  auto frame = localframe::encode(view(requestUri),
                                  {view(transferEncoding), view(contentType), view(origUserAgent)},
                                  buffer.all());
  if (!frame) return handOver();  // a field too long for the frame: the request goes on as is

  auto deliver = [weak = self](ExchangeOutcome outcome) {
    if (const libecap::shared_ptr<Xaction> x = weak.lock())
      x->noteExchangeDone(std::move(outcome));
  };
  auto claim = std::make_shared<ExchangeClaim>();
  if (!service->submitExchange(std::move(*frame), claim, std::move(deliver))) return handOver();
  enter(Stage::exchanging);
  exchangeClaim = std::move(claim);
}

void Xaction::abandonExchange() {
  if (const auto claim = std::exchange(exchangeClaim, nullptr)) service->abandonExchange(*claim);
}

void Xaction::noteExchangeDone(ExchangeOutcome outcome) {
  exchangeClaim.reset();
  if (stage != Stage::exchanging) return;
  finishedExchange = std::move(outcome);
  hostx->resume();
}

void Xaction::applyExchange(ExchangeOutcome outcome) {
  diagnose(outcome.diagnostics);
  if (replyReplacesBody(outcome.reply.view())) replaceBody(std::move(outcome.reply));
  handOver();
}

void Xaction::replaceBody(WipedBytes replacement) {
  const libecap::Name& name = libecap::headerContentLength;
  if (headers->hasAny(name) && buffer.size() != replacement.size()) {
    const auto corrected =
        correctedContentLength(headers->value(name).toString(), buffer.size(), replacement.size());
    switch (corrected.problem) {
      case LengthProblem::outOfRange:
        diagnose("\nContent length out of range");
        return;  // a length that cannot be written keeps the request as it came
      case LengthProblem::unreadable:
        diagnose("\nInvalid content length");
        break;
      case LengthProblem::none:
        headers->removeAny(name);
        headers->add(name, libecap::Area::FromTempString(std::to_string(corrected.value)));
        break;
    }
  }
  buffer.replace(std::move(replacement));
}

void Xaction::handOver() {
  enter(Stage::passing);
  hostx->useAdapted(adapted);  // the host may call abMake from inside this call
}

// A body cut short while it was held back: nothing has gone upstream yet, and nothing
// will, as when the proxy runs without the module.
void Xaction::abortAdaptation() {
  enter(Stage::finished);
  lastHostCall()->adaptationAborted();
}

// ---- Xaction: adapted body ----

void Xaction::abDiscard() {
  RELAY_MUST(sendingAb == opUndecided);
  sendingAb = opNever;
  stopVb();
}

void Xaction::abMake() {
  RELAY_MUST(sendingAb == opUndecided);
  RELAY_MUST(hostx->virgin().body());
  RELAY_MUST(receivingVb == opOn || receivingVb == opComplete);
  sendingAb = opOn;
  if (!buffer.empty()) hostx->noteAbContentAvailable();
  // A body collected whole (the only one handed over after it ended) ended before the host
  // asked for it.
  if (receivingVb == opComplete && sendingAb == opOn && hostx) {
    hostx->noteAbContentDone(true);
    sendingAb = opComplete;
  }
}

void Xaction::abMakeMore() {
  RELAY_MUST(receivingVb == opOn);
  hostx->vbMakeMore();
}

void Xaction::abStopMaking() {
  sendingAb = opComplete;
  stopVb();
}

// Once the virgin body has ended, the host still drains what it could not take before
// (its body pipe may have been full), so the rest of the buffer is handed out.
// The area points into the buffer, uncopied: the host copies what it takes before it calls
// the transaction again (Squid: into its body pipe, within the call that asked), and the
// buffer changes only in such calls. So the body, which may carry a password, leaves no
// copy in a heap block of libecap's that nobody wipes.
libecap::Area Xaction::abContent(size_type offset, size_type size) {
  RELAY_MUST(sendingAb == opOn || sendingAb == opComplete);
  if (offset > buffer.size()) throw std::out_of_range("basic_string::substr");
  const std::string_view slice = buffer.slice(offset, size);
  return libecap::Area(slice.data(), slice.size());
}

// The host took adapted bytes: room for more virgin ones. The host comes back for them when
// its own body buffer has room again (Squid: noteMoreBodySpaceAvailable), so no
// announcement is made from inside its call.
void Xaction::abContentShift(size_type size) {
  RELAY_MUST(sendingAb == opOn || sendingAb == opComplete);
  buffer.consume(size);
  if (stage == Stage::passing) pullVirgin();
}

// ---- Xaction: virgin body ----

void Xaction::noteVbContentDone(bool atEnd) {
  RELAY_MUST(receivingVb == opOn);
  // The host may end the body while it still holds bytes for us, and stops holding them
  // once we stop receiving: take them all now.
  pullVirgin(true);
  stopVb();
  if (stage == Stage::collecting) {
    // The client went away: never a request with its body cut short upstream.
    if (!atEnd) return abortAdaptation();
    if (inAdaptationWindow(buffer.size())) return startExchange();
    return handOver();
  }
  if (sendingAb == opOn && hostx) {
    hostx->noteAbContentDone(atEnd);
    sendingAb = opComplete;
  }
}

void Xaction::noteVbContentAvailable() {
  RELAY_MUST(receivingVb == opOn);
  pullVirgin();
  if (stage == Stage::collecting) {
    // Too long for the daemon: it goes on unchanged, from now on as it comes.
    if (!inAdaptationWindow(buffer.size()) && !buffer.empty()) handOver();
    return;
  }
  if (sendingAb == opOn && !buffer.empty() && hostx) hostx->noteAbContentAvailable();
}

// ---- Xaction: helpers ----

void Xaction::pullVirgin(bool all) {
  if (receivingVb != opOn || !hostx) return;
  if (!all && buffer.size() >= heldBodyBound) return;
  const size_type room = all ? libecap::nsize : heldBodyBound - buffer.size();
  const libecap::Area vb = hostx->vbContent(0, room);
  if (vb.size == 0) return;
  hostx->vbContentShift(vb.size);
  buffer.append(vb.start, vb.size);
}

void Xaction::stopVb() {
  if (receivingVb == opOn) {
    hostx->vbStopMaking();
    receivingVb = opComplete;
  } else {
    // Already received in full, or never wanted.
    RELAY_MUST(receivingVb != opUndecided);
  }
}

libecap::host::Xaction* Xaction::lastHostCall() {
  libecap::host::Xaction* x = hostx;
  RELAY_MUST(x);
  hostx = nullptr;
  return x;
}

}  // namespace Adapter

// Registers the service when the proxy loads the module.
[[maybe_unused]] static const bool Registered =
    libecap::RegisterVersionedService(new Adapter::Service);

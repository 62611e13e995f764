/*
 * Plays the host for the adapter within one process. A host transaction gets its adapter in
 * attach(), feeds it virgin bytes through deliver() and takes adapted bytes through pull(), while
 * the adapter's calls back are logged by name in order. Resume requests do not run at once: they
 * gather in a list shared by all host transactions, which runEventLoopUntil() drains on each
 * round. Everything reaches the adapter through the single service that relayService() returns.
 */
#include "fake_host.hpp"

#include <libecap/common/named_values.h>
#include <libecap/common/registry.h>

#include <ostream>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fakeecap {
namespace {

class FakeHost : public libecap::host::Host {
 public:
  std::string uri() const override { return hostUri; }
  void describe(std::ostream& os) const override { os << "fake host"; }
  void noteVersionedService(const char*,
                            const libecap::weak_ptr<libecap::adapter::Service>& s) override {
    // Locking the weak pointer here makes the vector a shared owner, so the service lives as long
    // as the host.
    services.push_back(s.lock());
  }
  std::ostream* openDebug(libecap::LogVerbosity) override { return nullptr; }
  void closeDebug(std::ostream*) override {}
  libecap::shared_ptr<libecap::Message> newRequest() const override { return {}; }
  libecap::shared_ptr<libecap::Message> newResponse() const override { return {}; }

  std::vector<libecap::shared_ptr<libecap::adapter::Service>> services;
};

}  // namespace

libecap::shared_ptr<libecap::adapter::Service> relayService() {
  static const libecap::shared_ptr<FakeHost> host = [] {
    libecap::shared_ptr<FakeHost> h(new FakeHost);
    libecap::RegisterHost(h);  // hands over the services registered at load time
    return h;
  }();
  // Checked on each call, so a binary with no registered service, or with two, fails here with a
  // clear message.
  if (host->services.size() != 1) throw std::logic_error("expected exactly one registered service");
  return host->services.front();
}

// ---- FakeOptions ----

const libecap::Area FakeOptions::option(const libecap::Name& name) const {
  // The first match wins, and the area holds a copy of the value, so it may outlive these options.
  // An unknown name gives an empty area.
  for (const auto& [n, v] : values_)
    if (n == name.image()) return libecap::Area::FromTempString(v);
  return libecap::Area();
}

void FakeOptions::visitEachOption(libecap::NamedValueVisitor& visitor) const {
  for (const auto& [n, v] : values_)
    visitor.visit(libecap::Name(n), libecap::Area::FromTempString(v));
}

ExchangeBound::ExchangeBound(const std::string& ms) {
  relayService()->configure(FakeOptions({{"exchange_timeout_ms", ms}}));
}

// Passes an empty option set, not the earlier value, so when bounds are nested the outer one does
// not come back after the inner one ends.
ExchangeBound::~ExchangeBound() { relayService()->configure(FakeOptions()); }

// ---- The event loop ----

namespace {
// Host transactions whose adapter asked to be resumed, in order.
std::vector<FakeHostXaction*> resumeRequests;
}  // namespace

bool runEventLoopUntil(const std::function<bool()>& done) {
  const auto service = relayService();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    service->resume();
    // The list is emptied before the loop, so a transaction that asks again while being resumed is
    // queued for the next round and does not disturb this iteration.
    for (FakeHostXaction* host : std::exchange(resumeRequests, {}))
      if (host->adapter) host->adapter->resume();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    // Squid waits up to a second for I/O here, but wakes as soon as any arrives; the tests
    // have none, so they wait a little at most.
    timeval wait{1, 0};
    service->suspend(wait);
    const auto asked = std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
    // An untouched wait of 1 s is cut to 10 ms, while a service that shortens it to 3 ms gets 3
    // ms.
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(asked, std::chrono::milliseconds(10)));
  }
}

// ---- FakeHeader ----

bool FakeHeader::hasAny(const libecap::Name& name) const {
  for (const auto& [n, v] : fields)
    if (n == name.image()) return true;
  return false;
}

FakeHeader::Value FakeHeader::value(const libecap::Name& name) const {
  // Names are compared exactly, including case, and the first of several equal fields is returned.
  // A lent area points into the field's own string, so it holds only until that field is changed
  // or removed.
  for (const auto& [n, v] : fields)
    if (n == name.image())
      return lendsValues ? libecap::Area(v.data(), v.size()) : libecap::Area::FromTempString(v);
  return Value();
}

void FakeHeader::add(const libecap::Name& name, const Value& value) {
  fields.emplace_back(name.image(), value.toString());
}

void FakeHeader::removeAny(const libecap::Name& name) {
  std::erase_if(fields, [&](const auto& field) { return field.first == name.image(); });
}

void FakeHeader::visitEach(libecap::NamedValueVisitor& visitor) const {
  for (const auto& [n, v] : fields)
    visitor.visit(libecap::Name(n), libecap::Area::FromTempString(v));
}

libecap::Area FakeHeader::image() const {
  std::string text;
  // Fields A=1 and B=2 give "A: 1\r\nB: 2\r\n", with no blank line at the end.
  for (const auto& [n, v] : fields) text += n + ": " + v + "\r\n";
  return libecap::Area::FromTempString(text);
}

void FakeHeader::parse(const libecap::Area&) { throw std::logic_error("not supported"); }

std::vector<std::string> FakeHeader::all(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields)
    if (n == name) values.push_back(v);
  return values;
}

// ---- FakeMessage ----

FakeMessage::FakeMessage(std::optional<std::string> uri, bool withBody)
    : requestUri(std::move(uri)), hasBody(withBody) {
  if (requestUri)
    line = std::make_shared<FakeRequestLine>(*requestUri);
  else
    line = std::make_shared<FakeStatusLine>();
}

libecap::shared_ptr<libecap::Message> FakeMessage::clone() const {
  // The constructor builds a new first line from requestUri, so changing the copy's URI or headers
  // leaves this message as it was.
  auto* copy = new FakeMessage(requestUri, hasBody);
  copy->headers = headers;
  return libecap::shared_ptr<libecap::Message>(copy);
}

// ---- FakeHostXaction ----

FakeHostXaction::FakeHostXaction(libecap::shared_ptr<FakeMessage> virginMessage)
    : virginMsg(std::move(virginMessage)) {}

FakeHostXaction::~FakeHostXaction() {
  // The list holds plain pointers, so this one must go before the event loop can reach it.
  std::erase(resumeRequests, this);
  // Reset by hand because adapter is declared ahead of the messages and the call log: left to
  // member destruction it would go last, and its calls back would touch members already destroyed.
  adapter.reset();
}

void FakeHostXaction::resume() {
  calls.push_back("resume");
  resumeRequests.push_back(this);
}

void FakeHostXaction::attach() { adapter = relayService()->makeXaction(this); }

void FakeHostXaction::deliver(const std::string& bytes) {
  // Stored before the notification, since the adapter may ask for the content from inside it.
  pending += bytes;
  adapter->noteVbContentAvailable();
}

// Squid's body pipe comes back for more each time its reader has taken some, until the
// adapter has none to offer.
std::string FakeHostXaction::pull() {
  std::string taken;
  while (true) {
    // Offset 0 is right each time because the shift below drops what was taken. The bytes are
    // copied before that shift, as the area may refer to the adapter's own buffer.
    const libecap::Area area = adapter->abContent(0, libecap::nsize);
    if (area.size == 0) break;
    taken.append(area.start, area.size);
    adapter->abContentShift(area.size);
  }
  pulled += taken;
  return taken;
}

FakeHeader& FakeHostXaction::adaptedHeaders() {
  // Valid only after useAdapted() has stored a message; one that is not a FakeMessage throws
  // std::bad_cast.
  return dynamic_cast<FakeMessage&>(*adaptedMsg).headers;
}

int FakeHostXaction::count(const std::string& call) const {
  int n = 0;
  // Matches the whole recorded text, so the argument counts: "noteAbContentDone(true)" and
  // "noteAbContentDone(false)" are separate calls.
  for (const auto& c : calls) n += c == call;
  return n;
}

void FakeHostXaction::useAdapted(const libecap::shared_ptr<libecap::Message>& msg) {
  calls.push_back("useAdapted");
  // Stored first, because abMake() runs while the adapter is still inside its own call and may
  // lead it to use adapted().
  adaptedMsg = msg;
  if (abMakeOnUseAdapted && msg->body()) adapter->abMake();
}

libecap::Area FakeHostXaction::vbContent(libecap::size_type offset, libecap::size_type size) {
  calls.push_back("vbContent");
  // With "abcdef" pending, offset 2 and size 3 give "cde". A size past the end is clipped, and the
  // bytes stay pending until vbContentShift() drops them, after which offsets count from the new
  // front.
  return libecap::Area::FromTempString(pending.substr(offset, size));
}

void FakeHostXaction::vbContentShift(libecap::size_type size) {
  calls.push_back("vbContentShift");
  pending.erase(0, size);
}

void FakeHostXaction::noteAbContentDone(bool atEnd) {
  calls.push_back(atEnd ? "noteAbContentDone(true)" : "noteAbContentDone(false)");
}

void FakeHostXaction::noteAbContentAvailable() {
  calls.push_back("noteAbContentAvailable");
  if (pullOnAvailable) pull();
}

std::unique_ptr<FakeHostXaction> requestXaction(
    const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers,
    bool withBody) {
  libecap::shared_ptr<FakeMessage> virgin(new FakeMessage(uri, withBody));
  for (const auto& [name, value] : headers) virgin->headers.set(name, value);
  // The adapter is given this object's address in attach(), so it is built on the heap, where
  // passing on the unique_ptr does not move it.
  auto host = std::make_unique<FakeHostXaction>(virgin);
  host->attach();
  return host;
}

}  // namespace fakeecap

#pragma once
// A small stand-in for the proxy's side of libecap: the process-wide host, one host
// transaction, and messages with a header set, so the adapter's transactions can be driven
// call by call and every call they make back is recorded.

#include <libecap/common/autoconf.h>

#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/body.h>
#include <libecap/common/header.h>
#include <libecap/common/message.h>
#include <libecap/common/name.h>
#include <libecap/common/version.h>
#include <libecap/host/host.h>
#include <libecap/host/xaction.h>

#include <functional>
#include <libecap/common/options.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakeecap {

constexpr const char* hostUri = "ecap://fake.example/ecap/hosts/test";

// Registers the fake host with libecap once and returns the service the module registered.
libecap::shared_ptr<libecap::adapter::Service> relayService();

// Service options as the proxy passes them from its configuration line.
class FakeOptions : public libecap::Options {
 public:
  explicit FakeOptions(std::vector<std::pair<std::string, std::string>> values = {})
      : values_(std::move(values)) {}
  const libecap::Area option(const libecap::Name& name) const override;
  void visitEachOption(libecap::NamedValueVisitor& visitor) const override;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// Sets the module's bound on each exchange (and on holding a body back) for one scope.
class ExchangeBound {
 public:
  explicit ExchangeBound(const std::string& ms);
  ~ExchangeBound();
  ExchangeBound(const ExchangeBound&) = delete;
  ExchangeBound& operator=(const ExchangeBound&) = delete;
};

// Plays the proxy's event loop for asynchronous transactions, the way Squid does: resume
// the service, run the transaction resumes it asked for, let the service shorten the wait,
// wait. Returns once `done` holds, false if it does not within 10 s.
bool runEventLoopUntil(const std::function<bool()>& done);

class FakeHeader : public libecap::Header {
 public:
  bool hasAny(const libecap::Name& name) const override;
  Value value(const libecap::Name& name) const override;
  void add(const libecap::Name& name, const Value& value) override;
  void removeAny(const libecap::Name& name) override;
  void visitEach(libecap::NamedValueVisitor& visitor) const override;
  libecap::Area image() const override;
  void parse(const libecap::Area& buf) override;

  void set(const std::string& name, const std::string& value) { fields.emplace_back(name, value); }
  // Every value the named field has, in order.
  std::vector<std::string> all(const std::string& name) const;

  std::vector<std::pair<std::string, std::string>> fields;
  // value() lends its storage (an area without details) instead of a copy, as a host may.
  bool lendsValues = false;
};

class FakeRequestLine : public libecap::RequestLine {
 public:
  explicit FakeRequestLine(std::string uri) : uri_(std::move(uri)) {}
  libecap::Version version() const override { return libecap::Version(1, 1); }
  void version(const libecap::Version&) override {}
  libecap::Name protocol() const override { return libecap::Name("HTTP"); }
  void protocol(const libecap::Name&) override {}
  void uri(const libecap::Area& aUri) override { uri_ = aUri.toString(); }
  libecap::Area uri() const override { return libecap::Area::FromTempString(uri_); }
  void method(const libecap::Name&) override {}
  libecap::Name method() const override { return libecap::Name("POST"); }

 private:
  std::string uri_;
};

class FakeStatusLine : public libecap::StatusLine {
 public:
  libecap::Version version() const override { return libecap::Version(1, 1); }
  void version(const libecap::Version&) override {}
  libecap::Name protocol() const override { return libecap::Name("HTTP"); }
  void protocol(const libecap::Name&) override {}
  void statusCode(int) override {}
  int statusCode() const override { return 200; }
  void reasonPhrase(const libecap::Area&) override {}
  libecap::Area reasonPhrase() const override { return libecap::Area(); }
};

class FakeBody : public libecap::Body {
 public:
  libecap::BodySize bodySize() const override { return libecap::BodySize(); }
};

class FakeMessage : public libecap::Message {
 public:
  // A request for the URI; without a URI, a response.
  explicit FakeMessage(std::optional<std::string> requestUri, bool withBody);

  libecap::shared_ptr<libecap::Message> clone() const override;
  libecap::FirstLine& firstLine() override { return *line; }
  const libecap::FirstLine& firstLine() const override { return *line; }
  libecap::Header& header() override { return headers; }
  const libecap::Header& header() const override { return headers; }
  void addBody() override { hasBody = true; }
  libecap::Body* body() override { return hasBody ? &bodyStub : nullptr; }
  const libecap::Body* body() const override { return hasBody ? &bodyStub : nullptr; }

  std::optional<std::string> requestUri;
  std::shared_ptr<libecap::FirstLine> line;
  FakeHeader headers;
  bool hasBody;
  FakeBody bodyStub;
};

// The host side of one transaction. Records the calls the adapter makes, in order.
class FakeHostXaction : public libecap::host::Xaction {
 public:
  explicit FakeHostXaction(libecap::shared_ptr<FakeMessage> virginMessage);
  // The adapter's transaction may still call back while it goes away.
  ~FakeHostXaction() override;

  // Creates the adapter's transaction for this host transaction.
  void attach();

  // Like Squid, ask for the adapted body from inside useAdapted.
  bool abMakeOnUseAdapted = true;
  // Like Squid, pull adapted content as soon as it is announced.
  bool pullOnAvailable = false;

  // Makes the bytes available and tells the adapter.
  void deliver(const std::string& bytes);
  // Pulls everything the adapter offers, again and again until it offers nothing, and
  // consumes it, as the host's body pipe does.
  std::string pull();

  FakeHeader& adaptedHeaders();
  int count(const std::string& call) const;

  libecap::shared_ptr<libecap::adapter::Xaction> adapter;
  libecap::shared_ptr<FakeMessage> virginMsg;
  libecap::shared_ptr<libecap::Message> adaptedMsg;
  std::vector<std::string> calls;
  std::string pending;  // virgin body bytes not yet taken by the adapter
  std::string pulled;   // adapted body bytes taken so far

  // libecap::Options
  const libecap::Area option(const libecap::Name&) const override { return libecap::Area(); }
  void visitEachOption(libecap::NamedValueVisitor&) const override {}

  // libecap::host::Xaction
  libecap::Message& virgin() override { return *virginMsg; }
  const libecap::Message& cause() override { return *virginMsg; }
  libecap::Message& adapted() override { return *adaptedMsg; }
  void useVirgin() override { calls.push_back("useVirgin"); }
  void useAdapted(const libecap::shared_ptr<libecap::Message>& msg) override;
  void blockVirgin() override { calls.push_back("blockVirgin"); }
  void adaptationDelayed(const libecap::Delay&) override { calls.push_back("adaptationDelayed"); }
  void adaptationAborted() override { calls.push_back("adaptationAborted"); }
  // Like Squid, runs the transaction's resume later, from the event loop.
  void resume() override;
  void vbDiscard() override { calls.push_back("vbDiscard"); }
  void vbMake() override { calls.push_back("vbMake"); }
  void vbStopMaking() override { calls.push_back("vbStopMaking"); }
  void vbMakeMore() override { calls.push_back("vbMakeMore"); }
  libecap::Area vbContent(libecap::size_type offset, libecap::size_type size) override;
  void vbContentShift(libecap::size_type size) override;
  void noteAbContentDone(bool atEnd) override;
  void noteAbContentAvailable() override;
};

// A request transaction ready to start: URI, headers as name/value pairs, body or none.
std::unique_ptr<FakeHostXaction> requestXaction(
    const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers,
    bool withBody);

}  // namespace fakeecap

// Two minimal eCAP request modifiers for the Squid benchmark.
//  - null: every transaction hands the request back unchanged (useVirgin) at once. Squid
//    with it and without any adaptation differ only by what Squid spends on calling a module.
//  - header: a request without a body goes on as a copy with the header edits every request
//    through ecap_relay gets (the User-Agent rewritten, "X-Ecap" added); one with a body is
//    handed back unchanged. Against it, ecap_relay's GETs differ only by the module's own work.

// libecap's public headers rely on its configure results being defined first.
#include <libecap/common/autoconf.h>

#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/errors.h>
#include <libecap/common/header.h>
#include <libecap/common/message.h>
#include <libecap/common/names.h>
#include <libecap/common/memory.h>
#include <libecap/common/registry.h>
#include <libecap/host/xaction.h>

#include <ostream>
#include <string>

namespace {

class NullXaction : public libecap::adapter::Xaction {
 public:
  NullXaction(libecap::host::Xaction* hostx, bool editHeaders)
      : hostx_(hostx), editHeaders_(editHeaders) {}

  const libecap::Area option(const libecap::Name&) const override { return libecap::Area(); }
  void visitEachOption(libecap::NamedValueVisitor&) const override {}

  void start() override {
    // The last call to the host may end the transaction: hostx_ is cleared before it.
    libecap::host::Xaction* x = hostx_;
    hostx_ = nullptr;
    if (!editHeaders_ || x->virgin().body()) return x->useVirgin();
    libecap::shared_ptr<libecap::Message> adapted = x->virgin().clone();
    libecap::Header& header = adapted->header();
    const libecap::Name userAgent("User-Agent");
    if (header.hasAny(userAgent)) {
      const std::string value = header.value(userAgent).toString();
      header.removeAny(userAgent);
      header.add(userAgent, libecap::Area::FromTempString(value.substr(0, value.find(" Session="))));
    }
    header.add(libecap::Name("X-Ecap"), libecap::Area::FromTempString("bench"));
    x->useAdapted(adapted);
  }
  void stop() override { hostx_ = nullptr; }

  // With the virgin message used, the host never asks for an adapted body.
  void abDiscard() override { unexpected(); }
  void abMake() override { unexpected(); }
  void abMakeMore() override { unexpected(); }
  void abStopMaking() override { unexpected(); }
  libecap::Area abContent(libecap::size_type, libecap::size_type) override {
    unexpected();
    return libecap::Area();
  }
  void abContentShift(libecap::size_type) override { unexpected(); }
  void noteVbContentDone(bool) override { unexpected(); }
  void noteVbContentAvailable() override { unexpected(); }

 private:
  [[noreturn]] static void unexpected() {
    libecap::Throw("host call after useVirgin", "null_module", __LINE__);
    __builtin_unreachable();
  }

  libecap::host::Xaction* hostx_;
  const bool editHeaders_;
};

class NullService : public libecap::adapter::Service {
 public:
  explicit NullService(bool editHeaders) : editHeaders_(editHeaders) {}

  std::string uri() const override {
    return editHeaders_ ? "ecap://olvane.bench/ecap/services/header" : "ecap://olvane.bench/ecap/services/null";
  }
  std::string tag() const override { return "1.0"; }
  void describe(std::ostream& os) const override {
    os << (editHeaders_ ? "Olvane benchmark: header edits only" : "Olvane benchmark: requests unchanged");
  }
  void configure(const libecap::Options&) override {}
  void reconfigure(const libecap::Options&) override {}
  bool wantsUrl(const char*) const override { return true; }
  MadeXactionPointer makeXaction(libecap::host::Xaction* hostx) override {
    return MadeXactionPointer(new NullXaction(hostx, editHeaders_));
  }

 private:
  const bool editHeaders_;
};

}  // namespace

// Registers both services when Squid loads the module; a Squid uses the one it names.
[[maybe_unused]] static const bool registered = libecap::RegisterVersionedService(new NullService(false)) &&
                                                libecap::RegisterVersionedService(new NullService(true));

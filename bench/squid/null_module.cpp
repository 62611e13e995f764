// A do-nothing eCAP request modifier for the Squid benchmark: every transaction hands the
// request back unchanged (useVirgin) at once. Squid with this module and without any
// adaptation differ only by what Squid itself spends on calling a module.

// libecap's public headers rely on its configure results being defined first.
#include <libecap/common/autoconf.h>

#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/errors.h>
#include <libecap/common/memory.h>
#include <libecap/common/registry.h>
#include <libecap/host/xaction.h>

#include <ostream>
#include <string>

namespace {

class NullXaction : public libecap::adapter::Xaction {
 public:
  explicit NullXaction(libecap::host::Xaction* hostx) : hostx_(hostx) {}

  const libecap::Area option(const libecap::Name&) const override { return libecap::Area(); }
  void visitEachOption(libecap::NamedValueVisitor&) const override {}

  void start() override {
    // useVirgin must be the last call to the host: it may end the transaction.
    libecap::host::Xaction* x = hostx_;
    hostx_ = nullptr;
    x->useVirgin();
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
};

class NullService : public libecap::adapter::Service {
 public:
  std::string uri() const override { return "ecap://olvane.bench/ecap/services/null"; }
  std::string tag() const override { return "1.0"; }
  void describe(std::ostream& os) const override { os << "Olvane benchmark: requests unchanged"; }
  void configure(const libecap::Options&) override {}
  void reconfigure(const libecap::Options&) override {}
  bool wantsUrl(const char*) const override { return true; }
  MadeXactionPointer makeXaction(libecap::host::Xaction* hostx) override {
    return MadeXactionPointer(new NullXaction(hostx));
  }
};

}  // namespace

// Registers the service when Squid loads the module.
[[maybe_unused]] static const bool registered = libecap::RegisterVersionedService(new NullService);

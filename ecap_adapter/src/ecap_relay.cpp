#include "ecap_relay.hpp"

#include <libecap/common/errors.h>
#include <libecap/common/header.h>
#include <libecap/common/message.h>
#include <libecap/common/name.h>
#include <libecap/common/registry.h>
#include <libecap/host/host.h>
#include <libecap/host/xaction.h>

#include <iostream>

#include "relay_frame.hpp"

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

}  // namespace

// ---- Service ----

std::string Service::uri() const { return "ecap://olvane.com/ecap/services/olvane"; }

std::string Service::tag() const { return "1.0"; }

void Service::describe(std::ostream& os) const {
  os << "A modifying adapter from " << std::string("ECAP Relay") << " v" << tag();
}

void Service::configure(const libecap::Options&) {}
void Service::reconfigure(const libecap::Options&) {}
void Service::start() {}
void Service::stop() {}
void Service::retire() {}

bool Service::wantsUrl(const char*) const { return true; }

Service::MadeXactionPointer Service::makeXaction(libecap::host::Xaction* hostx) {
  return MadeXactionPointer(new Xaction(std::tr1::static_pointer_cast<const Service>(self), hostx));
}

// ---- Xaction: lifecycle ----

Xaction::Xaction(libecap::shared_ptr<const Service> aService, libecap::host::Xaction* aHostx)
    : service(aService), hostx(aHostx) {}

Xaction::~Xaction() {
  if (libecap::host::Xaction* x = hostx) {
    hostx = nullptr;
    x->adaptationAborted();
  }
}

const libecap::Area Xaction::option(const libecap::Name&) const { return libecap::Area(); }

void Xaction::visitEachOption(libecap::NamedValueVisitor&) const {}

void Xaction::start() {
  RELAY_MUST(hostx);

  // Only requests are relayed; anything else (the service configured for responses) has no
  // request URI to send and goes on untouched.
  if (!dynamic_cast<const libecap::RequestLine*>(&hostx->virgin().firstLine())) {
    receivingVb = opNever;
    sendingAb = opNever;
    lastHostCall()->useVirgin();
    return;
  }

  if (hostx->virgin().body()) {
    receivingVb = opOn;
    hostx->vbMake();
  } else {
    receivingVb = opNever;
  }

  libecap::shared_ptr<libecap::Message> adapted = hostx->virgin().clone();
  RELAY_MUST(adapted != 0);
  headers = &adapted->header();
  editRequestHeaders();

  if (!adapted->body()) {
    sendingAb = opNever;
    lastHostCall()->useAdapted(adapted);
  } else {
    // The host may call abMake from inside this call.
    hostx->useAdapted(adapted);
  }
}

void Xaction::stop() { hostx = nullptr; }

// The session mark leaves with the browser's User-Agent only in the copy kept for the
// daemon; upstream sees the value cut just before "Session=".
void Xaction::editRequestHeaders() {
  if (headers->hasAny(userAgentName())) {
    origUserAgent = headers->value(userAgentName()).toString();
    if (auto upstream = withoutSessionMark(origUserAgent)) {
      headers->removeAny(userAgentName());
      headers->add(userAgentName(), libecap::Area::FromTempString(*upstream));
    }
  }
  headers->add(xEcapName(), libecap::Area::FromTempString(libecap::MyHost().uri()));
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
// (its body pipe may have been full), so the rest of the buffer is handed out unadapted.
libecap::Area Xaction::abContent(size_type offset, size_type size) {
  RELAY_MUST(sendingAb == opOn || sendingAb == opComplete);
  if (sendingAb == opOn && inAdaptationWindow(buffer.size())) adaptWaitingBody();
  return libecap::Area::FromTempString(buffer.substr(offset, size));
}

void Xaction::abContentShift(size_type size) {
  RELAY_MUST(sendingAb == opOn || sendingAb == opComplete);
  buffer.erase(0, size);
}

void Xaction::adaptWaitingBody() {
  const auto* requestLine = dynamic_cast<const libecap::RequestLine*>(&hostx->virgin().firstLine());
  if (!requestLine) return;
  std::string body = buffer;
  adaptContent(body, requestLine->uri().toString());
  if (!body.empty()) buffer = std::move(body);
}

// ---- Xaction: virgin body ----

void Xaction::noteVbContentDone(bool atEnd) {
  RELAY_MUST(receivingVb == opOn);
  stopVb();
  if (sendingAb == opOn) {
    hostx->noteAbContentDone(atEnd);
    sendingAb = opComplete;
  }
}

void Xaction::noteVbContentAvailable() {
  RELAY_MUST(receivingVb == opOn);
  const libecap::Area vb = hostx->vbContent(0, libecap::nsize);
  hostx->vbContentShift(vb.size);
  buffer.append(vb.start, vb.size);
  if (sendingAb == opOn) hostx->noteAbContentAvailable();
}

// ---- Xaction: helpers ----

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

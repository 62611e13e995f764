/*
 * Decides what to reply to registration and resolve requests, working from the arguments alone and
 * keeping nothing between calls. Registration runs its checks in a fixed order, and the first one
 * to fail picks the message. Resolving narrows by endpoint, session id and placeholder key in
 * turn. An empty optional means that nothing is to be sent, unlike a reply that carries an error.
 */
#include "answers.hpp"

namespace sim {
namespace {

// The note copies the message first, because the move into the reply gives the string away.
control::RegistrationReply refusal(std::string message, boost::json::object& note) {
  note["success"] = false;
  note["message"] = message;
  control::RegistrationReply reply;
  reply.Version = control::PROTOCOL_VERSION;
  reply.Message = std::move(message);
  return reply;
}

}  // namespace

std::optional<control::RegistrationReply> AnswerRegistration(const control::RegistrationRequest& request,
                                                          const Behaviour& behaviour, const Options& options,
                                                          const Authority& authority, const IssueOptions& issue,
                                                          boost::json::object& note) {
  // Recorded ahead of the checks, so silent and refused attempts show up as well.
  note["client_id"] = request.ClientID;
  note["client_secret"] = request.ClientSecret;
  note["protocol"] = request.Protocol;
  note["version"] = request.Version;
  note["csr"] = !request.CSR.empty();
  if (behaviour.registration == RegistrationMode::silent) {
    note["answered"] = false;
    return std::nullopt;
  }
  note["answered"] = true;
  if (request.Version != control::PROTOCOL_VERSION)
    return refusal(fmt::format("Unsupported protocol version {}", request.Version), note);
  // Credentials come before the scripted rejection: under `reject`, a wrong secret still gets this
  // message and not `registrationMessage`.
  if (request.ClientID != options.clientId || request.ClientSecret != options.clientSecret)
    return refusal("Invalid client credentials", note);
  if (behaviour.registration == RegistrationMode::reject) return refusal(behaviour.registrationMessage, note);

  control::RegistrationReply reply;
  reply.Version = control::PROTOCOL_VERSION;
  reply.Success = true;
  // Without a CSR the registration succeeds and carries no certificate. If signing fails,
  // refusal() builds a fresh reply, so the Success set above is dropped.
  if (!request.CSR.empty()) {
    auto issued = authority.SignCsr(request.CSR, issue);
    if (!issued) return refusal(fmt::format("Invalid certificate request: {}", issued.error()), note);
    reply.Cert = issued->certPem;
    reply.CA = authority.caPem();
    note["serial"] = issued->serialHex;
    note["subject"] = issued->subject;
  }
  note["success"] = true;
  return reply;
}

std::optional<control::ResolveSessionReply> AnswerResolve(const control::ResolveSessionRequest& request,
                                                       const Instance* instance, const std::string& endpoint) {
  const Behaviour behaviour = instance ? instance->behaviour : Behaviour{};
  if (behaviour.resolve == ResolveMode::silent) return std::nullopt;

  control::ResolveSessionReply reply;
  reply.Version = control::PROTOCOL_VERSION;
  reply.ID = request.ID;
  reply.SessionID = request.SessionID;
  const std::vector<model::WebServiceObject>* services = nullptr;
  if (instance) {
    if (auto known = instance->sessions.find(endpoint); known != instance->sessions.end()) {
      auto it = known->second.find(request.SessionID);
      if (it != known->second.end()) services = &it->second;
    }
  }
  if (!services) {
    reply.Status = "unknown session";
    return reply;
  }
  for (const auto& service : *services) {
    // The first match wins. With keys k1 and k2, a Rand of k2 skips the first service and returns
    // the second, its key turned into "k2-wrong" under `wrongKey`. The edits touch the reply's
    // copy, not the stored session.
    if (service.RandomKey != request.Rand) continue;
    reply.WebServiceObject = service;
    if (behaviour.resolve == ResolveMode::wrongKey) reply.WebServiceObject.RandomKey += "-wrong";
    if (behaviour.resolve == ResolveMode::emptyPassword) reply.WebServiceObject.Password.clear();
    return reply;
  }
  reply.Status = "unknown placeholder";
  return reply;
}

}  // namespace sim

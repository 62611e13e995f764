/*
 * Puts the real password into a request whose body carries a placeholder. parse narrows down step
 * by step: the session from the User-Agent, its services from the cache, the candidates for the
 * URI, the placeholder in the body, a published client and the password field. Only when all of
 * these hold is the password requested. A step that finds nothing returns empty text, which leaves
 * the request unchanged.
 */
#include "evaluation/server_params.hpp"

#include <algorithm>

#include "evaluation/candidates.hpp"
#include "evaluation/escaping.hpp"
#include "evaluation/matcher.hpp"
#include "localframe/localframe.hpp"
#include "logging/logging.hpp"

namespace icapd {

namespace {

using localframe::kBlankSessionMark;

// The name must match exactly, including case. A missing header reads like an empty one, which for
// Content-Type makes the matcher recognise the body by its content.
std::string headerValue(const std::map<std::string, std::string>& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

}  // namespace

std::optional<std::string> sessionFromUserAgent(std::string_view userAgent) {
  const size_t mark = userAgent.find(kBlankSessionMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view sessionID = userAgent.substr(mark + kBlankSessionMark.size());
  // A second mark makes the id ambiguous: "X Session=a Session=b" gives nullopt, while "X
  // Session=a" gives "a".
  if (sessionID.find(kBlankSessionMark) != std::string_view::npos) return std::nullopt;
  return std::string(sessionID);
}

// Scans the original body only, so a placeholder inside the replacement is not replaced again.
// With count 2, body "a=K&b=K&c=K", placeholder "K" and replacement "xy" give "a=xy&b=xy&c=K".
std::string replaceFirst(std::string_view body, std::string_view placeholder, std::string_view replacement,
                         int count) {
  std::string out;
  out.reserve(body.size() + 2 * replacement.size());
  size_t from = 0;
  // An empty placeholder would be found again and again without advancing, so it replaces nothing.
  for (int replaced = 0; replaced < count && !placeholder.empty(); ++replaced) {
    const size_t at = body.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(body.substr(from, at - from)).append(replacement);
    from = at + placeholder.size();
  }
  out.append(body.substr(from));
  return out;
}

void IcapServerParams::addClient(std::shared_ptr<icap::SessionResolver> client) {
  std::lock_guard lock(clientMutex);
  clients.push_back(std::move(client));
}

void IcapServerParams::removeClient(const icap::SessionResolver* client) {
  std::lock_guard lock(clientMutex);
  const auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == client; });
  if (it != clients.end()) clients.erase(it);
}

// Returns a shared copy, so the lock is already released when the caller uses the client.
std::shared_ptr<icap::SessionResolver> IcapServerParams::findClient(const std::string& serviceID) {
  std::lock_guard lock(clientMutex);
  const auto it =
      std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c->GetServiceID() == serviceID; });
  return it == clients.end() ? nullptr : *it;
}

boost::asio::awaitable<std::string> IcapServerParams::parse(std::string uri, std::map<std::string, std::string> headers,
                                                            std::string body) {
  logging::Debugf("Parsing..");
  const std::optional<std::string> sessionID = sessionFromUserAgent(headerValue(headers, "User-Agent"));
  if (!sessionID) {
    logging::Debugf("Invalid session, rejecting");
    co_return std::string{};
  }
  const auto [services, found] = Cache.GetCredentials(*sessionID);
  if (!found) {
    logging::Debugf("Unknown session, rejecting");
    co_return std::string{};
  }
  const std::optional<Candidates> candidates = selectCandidates(uri, services);
  if (!candidates) {
    logging::Debugf("Skipping url {}", uri);
    co_return std::string{};
  }
  if (candidates->keys.empty()) co_return std::string{};

  const std::string randomKey = getMatchingRandomString(body, candidates->keys);
  if (randomKey.empty()) {
    logging::Debugf("No match");
    co_return std::string{};
  }
  logging::Debugf("Password match?");
  const std::shared_ptr<icap::SessionResolver> client = findClient(Cache.GetServiceID(*sessionID));
  const std::string contentType = headerValue(headers, "Content-Type");
  if (!client) {
    logging::Debugf("No match");
    co_return std::string{};
  }

  Matcher matcher(contentType, body, candidates->records.at(randomKey), randomKey);
  if (!matcher.RandStringReallyMatches()) {
    logging::Debugf("..nevermind, no match");
    co_return std::string{};
  }
  // May suspend here; the matcher and the body it refers to both live in the coroutine frame and
  // stay valid.
  const common::Result<std::string> password = co_await client->ResolveSession(*sessionID, randomKey);
  if (!password) {
    logging::Errorf("Error resolving credentials: {}", password.error());
    co_return std::string{};
  }
  // Takes the matcher's content type, not the header's, since the header may have been missing and
  // the type recognised from the body.
  const std::optional<std::string> escaped = escapeForContentType(matcher.ContentType(), *password);
  if (!escaped) co_return std::string{};
  // At most two occurrences are replaced; a third would stay in the body as the placeholder.
  co_return replaceFirst(body, randomKey, *escaped, 2);
}

}  // namespace icapd

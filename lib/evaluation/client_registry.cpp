/*
 * Holds the registered session resolvers under one mutex and picks the one to serve an announcer.
 * The result is a shared pointer, so a client removed meanwhile stays alive for whoever is using
 * it.
 */
#include "evaluation/client_registry.hpp"

#include <algorithm>

namespace evaluation {

void ClientRegistry::addClient(std::shared_ptr<control::SessionResolver> client) {
  std::lock_guard lock(clientMutex);
  clients.push_back(std::move(client));
}

void ClientRegistry::removeClient(const control::SessionResolver* client) {
  std::lock_guard lock(clientMutex);
  // Clients are compared by address; a pointer that is not registered changes nothing.
  const auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == client; });
  if (it != clients.end()) clients.erase(it);
}

std::shared_ptr<control::SessionResolver> ClientRegistry::findClient(const control::Announcer& announcer) const {
  std::lock_guard lock(clientMutex);
  if (const auto announcing = announcer.connection.lock()) {
    // A client that has ended may live on while a resolve holds it; only a published one counts.
    const auto it = std::find(clients.begin(), clients.end(), announcing);
    if (it != clients.end()) return *it;
  }
  // With the announcing connection gone or unregistered, the earliest added client of the same
  // service instance takes over.
  const auto it = std::find_if(clients.begin(), clients.end(),
                               [&](const auto& c) { return c->serviceInstance() == announcer.serviceInstance; });
  return it == clients.end() ? nullptr : *it;
}

}  // namespace evaluation

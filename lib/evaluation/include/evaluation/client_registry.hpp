#pragma once
// The connected, registered control clients that passwords can be asked of, one per
// control connection, in the order they connected.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/cred_cache.hpp"
#include "control/session_resolver.hpp"

namespace evaluation {

class ClientRegistry {
 public:
  // Publishes a client (appended; order is kept).
  void addClient(std::shared_ptr<control::SessionResolver> client);
  // Withdraws the first entry that is this very client; nothing if it is absent.
  void removeClient(const control::SessionResolver* client);
  // The client to ask for a session's password: the connection that announced the session
  // while it is published. Once that one has gone, the first published client of the same
  // service instance (the connection that replaced it); never one of another service, whose
  // peer does not know the session. Null when there is none.
  std::shared_ptr<control::SessionResolver> findClient(const control::Announcer& announcer) const;

 private:
  // Guards clients only; never held across a suspension. The clients are shared so that
  // one withdrawn while a resolution awaits its answer stays alive until that ends.
  mutable std::mutex clientMutex;
  std::vector<std::shared_ptr<control::SessionResolver>> clients;
};

}  // namespace evaluation

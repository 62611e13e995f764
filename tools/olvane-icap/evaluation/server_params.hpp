#pragma once
// The daemon's local server state and the evaluation of one request handed over by the
// proxy adapter: find the session, the web service and the placeholder, verify it stands
// in the password field, ask the announcing instance for the password and put it in.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "icap/cred_cache.hpp"
#include "icap/session_resolver.hpp"

namespace icapd {

class IcapServerParams {
 public:
  explicit IcapServerParams(icap::CredCache& cache) : Cache(cache) {}
  IcapServerParams(const IcapServerParams&) = delete;
  IcapServerParams& operator=(const IcapServerParams&) = delete;

  // Publishes a connected, registered control client (appended; order is kept).
  void addClient(std::shared_ptr<icap::SessionResolver> client);
  // Withdraws the first entry that is this very client; nothing if it is absent.
  void removeClient(const icap::SessionResolver* client);

  // The replacement body, or empty text to leave the request unchanged. The arguments are
  // taken by value: the evaluation suspends while the instance answers, and a coroutine
  // holding references would outlive temporaries such as a URI built from a literal.
  boost::asio::awaitable<std::string> parse(std::string uri, std::map<std::string, std::string> headers,
                                            std::string body);

  icap::CredCache& Cache;

 private:
  // The first published client connected to the given service instance, or null.
  std::shared_ptr<icap::SessionResolver> findClient(const std::string& serviceID);

  // Guards clients only; never held across a suspension. The clients are shared so that
  // one withdrawn while a resolution awaits its answer stays alive until that ends.
  std::mutex clientMutex;
  std::vector<std::shared_ptr<icap::SessionResolver>> clients;
};

// The session id after the browser's " Session=" mark; nullopt unless the mark occurs
// exactly once.
std::optional<std::string> sessionFromUserAgent(std::string_view userAgent);

// body with the first `count` occurrences of placeholder, scanning from the start,
// replaced by replacement.
std::string replaceFirst(std::string_view body, std::string_view placeholder, std::string_view replacement,
                         int count);

}  // namespace icapd

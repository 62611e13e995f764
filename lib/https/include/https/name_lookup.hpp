#pragma once
// Name resolution inside a time limit. getaddrinfo cannot be cancelled (Asio's resolver
// runs it on a private thread, and even a cancelled resolve completes only once it
// returns), so a dead name server would stretch every request past its limit. Here the
// look-up runs on a thread of its own that nobody waits for: when the deadline comes
// first, the caller goes on at once and the look-up finishes unobserved.

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace https {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// Resolves `host` and `port` as tcp::resolver::async_resolve does, with its errors. Ends
// with boost::beast::error::timeout once `deadline` has passed (no deadline: waits for the
// look-up, however long it takes).
boost::asio::awaitable<std::tuple<boost::system::error_code, Endpoints>> ResolveWithin(
    std::string host, std::string port, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace https

#pragma once
// The platform's network front: accept loops for the TLS port (control WebSocket
// endpoints and documents, behind the cookie-pinning balancer) and for the plain HTTP
// port (the same without TLS: documents for CRL distribution points given as http URLs,
// and "ws://" control endpoints for a daemon dialled without TLS).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>

#include "platform.hpp"

namespace sim {

using SocketHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Accepts until the acceptor is closed; each connection runs as a task of its own.
// Accept failures (descriptor exhaustion) pause the loop instead of spinning.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, SocketHandler handler);

boost::asio::awaitable<void> ServeTls(Platform& platform, boost::asio::ssl::context& tls,
                                      boost::asio::ip::tcp::socket socket, std::string portName);
// `tls` only gives the stream its type; nothing is encrypted.
boost::asio::awaitable<void> ServePlain(Platform& platform, boost::asio::ssl::context& tls,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace sim

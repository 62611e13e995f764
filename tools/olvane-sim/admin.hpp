#pragma once
// The loopback-only command interface (plain HTTP, JSON bodies) through which tests and
// scripts drive the simulator; the commands are listed in README.md.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform.hpp"

namespace sim {

boost::asio::awaitable<void> ServeAdmin(Platform& platform, boost::asio::ip::tcp::socket socket);

}  // namespace sim

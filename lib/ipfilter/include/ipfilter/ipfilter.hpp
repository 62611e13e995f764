#pragma once
// The target block list: a comma-separated list of IPv4 and IPv6 addresses and address
// blocks in CIDR notation, such as "10.0.0.0/8, 192.0.2.7, 2001:db8::/32".

#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "common/result.hpp"

namespace ipfilter {

using Target = std::variant<boost::asio::ip::address, boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// An empty text is an empty list. Otherwise every piece between commas, trimmed of white
// space, must be an address or a CIDR block; the first piece that is not (an empty piece
// included) fails the whole list with an error naming it.
common::Result<std::vector<Target>> ParseTargetBlacklist(std::string_view list);

}  // namespace ipfilter

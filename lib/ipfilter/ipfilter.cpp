/*
 * Turns a comma-separated block list into typed targets, kept in list order. ParseTargetBlacklist
 * cuts out one piece at a time, trims it and passes it to parseTarget, which uses the slash to
 * choose between a single address and a block. The first error travels back up unchanged, and the
 * targets gathered before it are dropped.
 */
#include "ipfilter/ipfilter.hpp"

#include <string>

namespace ipfilter {
namespace ip = boost::asio::ip;

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  // Blank text has to leave here, since substr at npos would throw; the empty result later fails
  // as an address.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool isDecimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

common::Result<Target> parseBlock(std::string_view piece, size_t slash) {
  const auto invalid = [&] { return common::fail("invalid CIDR address: {}", piece); };
  // The parsers below would take a signed or blank-padded prefix length; CIDR has digits only.
  if (!isDecimal(piece.substr(slash + 1))) return invalid();
  const std::string text(piece);
  boost::system::error_code ec;
  if (piece.substr(0, slash).find(':') == std::string_view::npos) {
    auto block = ip::make_network_v4(text, ec);
    if (ec) return invalid();
    return Target{block};
  }
  auto block = ip::make_network_v6(text, ec);
  if (ec) return invalid();
  return Target{block};
}

common::Result<Target> parseAddress(std::string_view piece) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(piece), ec);
  if (ec) return common::fail("invalid IP address: {}", piece);
  return Target{address};
}

common::Result<Target> parseTarget(std::string_view piece) {
  const auto slash = piece.find('/');
  // A zone ("fe80::1%eth0") names one of our own interfaces, never a target.
  if (piece.find('%') != std::string_view::npos) {
    return slash == std::string_view::npos ? common::fail("invalid IP address: {}", piece)
                                           : common::fail("invalid CIDR address: {}", piece);
  }
  return slash == std::string_view::npos ? parseAddress(piece) : parseBlock(piece, slash);
}

}  // namespace

common::Result<std::vector<Target>> ParseTargetBlacklist(std::string_view list) {
  std::vector<Target> targets;
  if (list.empty()) return targets;
  for (size_t start = 0;;) {
    const auto comma = list.find(',', start);
    // With no further comma, npos - start still exceeds what is left, and substr clamps it to the
    // end.
    auto target = parseTarget(trimSpace(list.substr(start, comma - start)));
    if (!target) return target.error();
    targets.push_back(std::move(*target));
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the list's size, so an empty last piece is parsed and
    // fails.
    start = comma + 1;
  }
  return targets;
}

}  // namespace ipfilter

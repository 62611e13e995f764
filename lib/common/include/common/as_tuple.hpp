#pragma once
// The completion token the coroutines use: each step reads
// `auto [ec, n] = co_await op(..., common::asTuple)` and handles the error as a value.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace common

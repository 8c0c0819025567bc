#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::runtime {

// The completion token of a coroutine that takes the error code with the results instead of an
// exception: `auto [ec, n] = co_await async_read(s, b, use_tuple);`.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tavrin::runtime

#pragma once

// Runs a coroutine of the delivery engine to its end on the calling thread,
// as the tests and the benchmark drive it.

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace taviscor::delivery::testing {

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace taviscor::delivery::testing

#pragma once

// Runs blocking work on a given executor and resumes the awaiting coroutine
// on its own executor; without an executor the work runs inline.

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace taviscor::delivery {

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(const std::optional<asio::any_io_executor>& executor,
                                                      F work) {
  if (!executor) co_return work();
  co_return co_await asio::co_spawn(
      *executor,
      [work = std::move(work)]() mutable -> asio::awaitable<std::invoke_result_t<F>> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace taviscor::delivery

#pragma once

// Runs blocking work on a given executor and resumes the awaiting coroutine
// on its own executor with the result; without an executor the work runs on
// the awaiting coroutine's executor itself.
//
// Not a coroutine itself: g++ 12 destroys some coroutine parameters and
// co_await temporaries of class type twice, so the work object travels
// through plain function objects only.

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace taviscor::delivery {

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(const std::optional<asio::any_io_executor>& executor,
                                                      F work) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [pool = executor](auto handler, F job) {
        auto home_executor = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(home_executor);
        auto run = [job = std::move(job), handler = std::move(handler), guard = std::move(guard)]() mutable {
          R result = job();
          auto home = guard.get_executor();
          asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        if (pool) {
          asio::post(*pool, std::move(run));
        } else {
          asio::post(home_executor, std::move(run));
        }
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace taviscor::delivery

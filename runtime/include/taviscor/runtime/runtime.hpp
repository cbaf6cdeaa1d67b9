#pragma once

// The desktop application's asynchronous runtime on standalone Asio: a
// multi-threaded executor for tasks and a separate pool for blocking calls
// (SQLite, model loads and analyses, child processes, helper exchanges).
// Task code never blocks an executor thread: it awaits `run_blocking`.
//
// Every spawned task ends in a handler that logs an escaped exception, so no
// failure of a detached task is lost.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace taviscor::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 4;     // task executor threads; clipped to at least 1
  std::size_t blocking_threads = 16;  // blocking-call threads; clipped to at least 1
};

// Owns its threads. Safe for concurrent use; destroying it stops the
// executor, abandons tasks that have not finished and joins every thread.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // True on one of the executor's threads.
  bool running_in_executor() { return io_.get_executor().running_in_this_thread(); }

  // Starts `task` detached; an exception that escapes it is logged with
  // `name` at ERROR level.
  void spawn(std::string name, asio::awaitable<void> task);
  // As `spawn`, on a strand of its own: the task's handlers never run at
  // the same time, so a timer it starts may act on its sockets.
  void spawn_on_strand(std::string name, asio::awaitable<void> task);

  // Runs `task` on the executor and waits for its result on the calling
  // thread, which must not be an executor thread (the setup step uses this
  // on the main thread). An exception of the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
  // own executor with the result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn);

  // Stops the executor and the blocking pool and joins their threads.
  void shutdown();
  // For a process about to exit, on a runtime that outlives it: stops the
  // blocking pool and gives the calls it is running up to `blocking_limit`
  // to end (a store query at Quit must not meet the process's statics torn
  // down), then stops the executor and joins its threads, so no handler runs
  // while the statics go. A blocking call that does not end in time is left
  // running; tasks left unfinished stay held by the runtime.
  void stop_before_exit(std::chrono::milliseconds blocking_limit = std::chrono::seconds(2));

  asio::thread_pool& blocking_pool() { return blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

namespace detail {

template <class R>
struct BlockingResult {
  std::optional<R> value;
};
template <>
struct BlockingResult<void> {
  std::optional<bool> value;
};

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Result = detail::BlockingResult<R>;
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
          [this](auto handler, F work) {
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(blocking_, [work = std::move(work), handler = std::move(handler),
                                   guard = std::move(guard)]() mutable {
              std::exception_ptr failure;
              Result out;
              try {
                if constexpr (std::is_void_v<R>) {
                  work();
                  out.value = true;
                } else {
                  out.value.emplace(work());
                }
              } catch (...) {
                failure = std::current_exception();
              }
              auto executor = guard.get_executor();
              asio::dispatch(executor,
                             [handler = std::move(handler), failure, out = std::move(out)]() mutable {
                               std::move(handler)(failure, std::move(out));
                             });
            });
          },
          asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

}  // namespace taviscor::runtime

/*
 * Worker threads share one io_context for tasks, while blocking calls go to a separate pool.
 * Spawned tasks start on the context, directly or through a fresh strand, with a completion
 * handler that logs what escaped. `shutdown` stops the executor first and joins without a time
 * limit; `stop_before_exit` stops the pool first and limits how long it waits for it.
 */
#include "taviscor/runtime/runtime.hpp"

#include <asio/strand.hpp>

#include <algorithm>
#include <memory>

#include "taviscor/observability/logger.hpp"

namespace taviscor::runtime {

// The work guard exists before the threads start: without it `run` could return at once, as the
// context has no tasks yet.
Runtime::Runtime(RuntimeOptions options)
    : keep_running_(asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(options.blocking_threads, 1)) {
  const std::size_t workers = std::max<std::size_t>(options.worker_threads, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

namespace {

// Logs what escaped a spawned task.
auto log_escaped(std::string name) {
  return [name = std::move(name)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      observability::log_error("[Runtime] task " + name + " failed: " + error.what());
    } catch (...) {
      observability::log_error("[Runtime] task " + name + " failed with an unknown exception");
    }
  };
}

}  // namespace

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), log_escaped(std::move(name)));
}

void Runtime::spawn_on_strand(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(io_), std::move(task), log_escaped(std::move(name)));
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  keep_running_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  blocking_.stop();
  blocking_.join();
}

void Runtime::stop_before_exit(std::chrono::milliseconds blocking_limit) {
  blocking_.stop();
  // The pool's threads end once their current call returns; one stuck in a
  // call that never ends is not waited for beyond the limit.
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> pool_ended = joined->get_future();
  // The pool's `join` takes no limit, so a helper thread does it and the wait is on its promise.
  // The helper shares ownership of the promise and may outlast this call, so the runtime must
  // still exist then.
  std::thread([this, joined] {
    blocking_.join();
    joined->set_value();
  }).detach();
  (void)pool_ended.wait_for(blocking_limit);
  keep_running_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    if (worker.get_id() != std::this_thread::get_id() && worker.joinable()) worker.join();
  }
}

}  // namespace taviscor::runtime

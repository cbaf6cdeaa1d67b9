#pragma once

// What the page views need from the running application, in the form the
// store's read side takes it: a runner for a view's independent reads on the
// blocking pool (whether the proxy runs comes from the proxy's
// ProxyStateRuntime, which the shell hands over).
//
//   BlockingPoolReads parallel(runtime.blocking_pool());
//   store::views::ReadModel reads(store, {.parallel = &parallel});

#include <functional>
#include <memory>
#include <span>

#include <asio/thread_pool.hpp>

#include "taviscor/store/views/protection.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace taviscor::desktop::data_service {

// Runs a group of reads on `pool`, the caller taking part: the calling
// thread claims and runs every task no pool thread has started yet, then
// waits only for tasks already running. So a group never waits on a queue
// behind itself, even when every pool thread is a caller (the command
// handlers run on the same pool). An exception escaping a task is rethrown
// to the caller once the group is done. Safe for concurrent use.
class BlockingPoolReads final : public store::views::ParallelReads {
 public:
  explicit BlockingPoolReads(asio::thread_pool& pool) : pool_(pool) {}
  void run_all(std::span<const std::function<void()>> tasks) const override;

 private:
  asio::thread_pool& pool_;
};

}  // namespace taviscor::desktop::data_service

#pragma once

// What one monitoring server's connections, writer and timers share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/monitoring/health.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"

namespace taviscor::desktop::monitoring {

// Messages dropped on a full queue. The log says so once when a burst of
// drops starts and once when the queue takes messages again, with the
// burst's count, never once per message.
class DropCounter {
 public:
  void dropped(const local_socket::LogFn& log);
  void accepted(const local_socket::LogFn& log);
  [[nodiscard]] std::uint64_t total() const { return total_.load(); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> in_burst_{false};
  common::Mutex mutex_;
  std::uint64_t burst_ TAVISCOR_GUARDED_BY(mutex_) = 0;
};

struct ServerShared {
  explicit ServerShared(std::shared_ptr<const MonitoringServices> s)
      : services(std::move(s)),
        frame_budget(std::make_shared<local_socket::FrameBudget>(services->frame_budget_bytes)) {}

  std::shared_ptr<const MonitoringServices> services;
  // What the connections' incomplete frames hold between them.
  std::shared_ptr<local_socket::FrameBudget> frame_budget;
  ExtensionHealthTracker tracker;
  DropCounter drops;
  std::atomic<bool> force_stop_running{false};

  void log_error(std::string_view line) const { services->log(observability::LogLevel::error, line); }
  void log_info(std::string_view line) const { services->log(observability::LogLevel::info, line); }
  void emit(std::string_view event, nlohmann::ordered_json payload) const {
    if (services->emit) (void)services->emit(event, std::move(payload));
  }
};

}  // namespace taviscor::desktop::monitoring

#include "taviscor/platform/clock.hpp"

namespace taviscor::platform {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed, as the default environment: the store's pool threads
  // read it until the process ends.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace taviscor::platform

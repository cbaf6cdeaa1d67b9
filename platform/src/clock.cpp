#include "taviscor/platform/clock.hpp"

namespace taviscor::platform {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: tasks of the runtime (which outlives main) may still
  // log, and so read this clock, while the process's statics are torn down.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace taviscor::platform

#pragma once

// Test support: waiting for what another thread or process makes true.

#include <chrono>
#include <thread>

namespace taviscor::testing {

// Polls `done` until it holds; false when it still does not after `limit`
// (a generous bound: it only runs out when the test has failed).
template <class F>
[[nodiscard]] bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace taviscor::testing

#pragma once

// Timing shared by the benchmarks: the percentiles of timed samples, and one
// call made from several threads at once.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace taviscor::bench {

// The sample at rank `p` (0..1) of the sorted samples, the nearest rank;
// 0 for none.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// Makes `call(caller)` `calls` times on each of `callers` threads at once,
// in every iteration of `state`, and reports "p50_ms", "p99_ms" and "max_ms" over all
// the calls, "calls_per_s", the calls that ended per second of the iterations, and
// "cpu_ms_per_call", the process's processor time over the calls (what a
// call costs however busy the machine is: its share of the processors at
// saturation). Each caller first makes kWarmCalls untimed calls, all callers
// at once: a service's callers meet connections that are open and
// allocators that hold memory already (a store's pooled connections live
// for half an hour), while here a caller's first call opens its connection
// and its second still grows the heap the allocator moves large answers to,
// and those 2% of the calls would be the p99 of 100 calls per caller. A slow
// call gets fewer repetitions (about three seconds' worth, five at least).
inline constexpr int kWarmCalls = 2;
inline void measure_concurrent_calls(benchmark::State& state, int callers, int calls,
                                     const std::function<void(int caller)>& call) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> warm_ms(static_cast<std::size_t>(callers));
  {
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
      threads.emplace_back([&, caller] {
        for (int i = 0; i < kWarmCalls; ++i) {
          const auto start = Clock::now();
          call(caller);
          warm_ms[static_cast<std::size_t>(caller)] =
              std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const double first_ms = *std::min_element(warm_ms.begin(), warm_ms.end());
  calls = std::clamp(static_cast<int>(3000.0 / std::max(first_ms, 0.01)), 5, calls);
  std::vector<double> all;
  const auto began = Clock::now();
  const std::clock_t cpu_began = std::clock();
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
      threads.emplace_back([&, caller] {
        std::vector<double> mine;
        for (int i = 0; i < calls; ++i) {
          const auto start = Clock::now();
          call(caller);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::lock_guard lock(mutex);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_began) / CLOCKS_PER_SEC;
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0.0;
  state.counters["cpu_ms_per_call"] = all.empty() ? 0.0 : cpu_ms / static_cast<double>(all.size());
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["max_ms"] = percentile(all, 1.0);
}

}  // namespace taviscor::bench

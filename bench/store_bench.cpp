// Costs of the store core: handing out pooled connections, and opening an
// up-to-date database (connect, then verify all checksums without applying).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "taviscor/store/migrations.hpp"
#include "taviscor/store/store.hpp"

namespace {

using taviscor::store::TaviscorStore;

std::filesystem::path fresh_database() {
  std::random_device device;
  const auto dir = std::filesystem::temp_directory_path() / ("taviscor-store-bench-" + std::to_string(device()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "taviscor.db";
  if (!taviscor::store::run_framework_migrations(file)) std::abort();
  return file;
}

void BM_AcquireAndRelease(benchmark::State& state) {
  static const auto file = fresh_database();
  static auto store = TaviscorStore::connect("sqlite:" + file.string());
  if (!store) std::abort();
  for (auto _ : state) {
    auto connection = store->acquire();
    benchmark::DoNotOptimize(connection);
  }
}
BENCHMARK(BM_AcquireAndRelease)->Threads(1)->Threads(4)->Threads(16);

void BM_OpenUpToDateDatabase(benchmark::State& state) {
  const auto file = fresh_database();
  for (auto _ : state) {
    auto store = TaviscorStore::connect("sqlite:" + file.string());
    if (!store || !store->migrate()) std::abort();
  }
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_OpenUpToDateDatabase)->Unit(benchmark::kMillisecond);

void BM_FreshDatabaseAllVersions(benchmark::State& state) {
  for (auto _ : state) {
    const auto file = fresh_database();
    state.PauseTiming();
    std::filesystem::remove_all(file.parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FreshDatabaseAllVersions)->Unit(benchmark::kMillisecond);

}  // namespace

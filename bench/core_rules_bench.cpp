// Throughput of the rule pipelines and of audit_all with all four, on
// ordinary mixed text, text dense with findings, clean text (ASCII, German,
// ASCII with one umlaut) and hostile inputs, beside the floor: one RE2::Set
// scan of the tables' patterns as written (RE2's ASCII classes, no
// translation) over the same text. audit_all also runs from 1, 2, 4 and 8
// threads at once, and from one per core.
//
// Each benchmark runs three times and the goal table takes the best of the
// three: on a machine that others share, load only ever slows a run, and a
// 16 MiB text gives just a few iterations per run.
//
// After the runs a table of the goals, as ratios measured in this one run:
// MB/s at 16 MiB over MB/s at 1 MiB per pipeline and text (linear), audit_all
// over the one-set floor on clean text, the speed-up of concurrent calls, and
// audit_all over the fastest of several npm PII redactors on the dense texts,
// named, when they are installed (bench/redactor/setup; Node runs them on the
// same texts). The last two tables give audit_all on every core and, beside
// it, on one (audit_all_1core: an engine whose pool has one thread).

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "rule_texts.hpp"
#include "taviscor/core/core.hpp"
#include "taviscor/core/heuristics/rules.hpp"

namespace {

using taviscor::core::Core;
namespace rules = taviscor::core::heuristics;

using taviscor::bench::rule_texts::engine;
using taviscor::bench::rule_texts::input;
using taviscor::bench::rule_texts::kInputs;

// The engine is long-lived: its automata build their states on the first
// texts and keep them. One untimed call first, so that a 16 MiB text, which
// runs only a few iterations, is measured warm like a 1 MiB one.
void audit(benchmark::State& state, std::shared_ptr<const Core> core, const std::string& name) {
  const std::string& text = input(name);
  benchmark::DoNotOptimize(core->audit_all(text, 256, 0));
  for (auto _ : state) {
    auto results = core->audit_all(text, 256, 0);
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

std::shared_ptr<const RE2::Set> floor_set(const std::vector<std::string_view>& patterns) {
  RE2::Options options;
  options.set_max_mem(64 << 20);
  options.set_log_errors(false);
  auto set = std::make_shared<RE2::Set>(options, RE2::UNANCHORED);
  for (const auto pattern : patterns) {
    if (set->Add(pattern, nullptr) < 0) std::abort();
  }
  if (!set->Compile()) std::abort();
  return set;
}

void floor_scan(benchmark::State& state, std::shared_ptr<const RE2::Set> set, const std::string& name) {
  const std::string& text = input(name);
  std::vector<int> matched;
  benchmark::DoNotOptimize(set->Match(text, &matched));
  for (auto _ : state) {
    matched.clear();
    benchmark::DoNotOptimize(set->Match(text, &matched));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

constexpr int kRepetitions = 3;

int register_all() {
  const std::vector<std::string> all_four = {"heuristic-pi", "heuristic-pii", "heuristic-dlp", "tool-policy"};
  const std::vector<std::pair<std::string, std::shared_ptr<const Core>>> engines = {
      {"heuristic-pi", engine({"heuristic-pi"})},
      {"heuristic-pii", engine({"heuristic-pii"})},
      {"heuristic-dlp", engine({"heuristic-dlp"})},
      {"tool-policy", engine({"tool-policy"})},
      {"audit_all", engine(all_four)},
      // The same call on one core: what it costs where nothing runs beside
      // it, or where every core is busy with other calls.
      {"audit_all_1core", engine(all_four, 1)},
  };
  std::vector<std::string_view> pi, pii, dlp, tools;
  for (const auto& rule : rules::pi_rules()) pi.push_back(rule.pattern);
  for (const auto& rule : rules::pii_rules()) pii.push_back(rule.pattern);
  for (const auto& rule : rules::dlp_rules()) dlp.push_back(rule.pattern);
  for (const auto& rule : rules::tool_policy_rules()) tools.push_back(rule.argument_pattern);
  std::vector<std::string_view> all;
  for (const auto* table : {&pi, &pii, &dlp, &tools}) all.insert(all.end(), table->begin(), table->end());
  const std::vector<std::pair<std::string, std::shared_ptr<const RE2::Set>>> floors = {
      {"floor/heuristic-pi", floor_set(pi)},   {"floor/heuristic-pii", floor_set(pii)},
      {"floor/heuristic-dlp", floor_set(dlp)}, {"floor/tool-policy", floor_set(tools)},
      {"floor/all", floor_set(all)},
  };
  for (const auto& name : kInputs) {
    for (const auto& [label, core] : engines) {
      benchmark::RegisterBenchmark((label + "/" + name).c_str(), audit, core, name)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2)
          ->Repetitions(kRepetitions)
          ->UseRealTime();
    }
    for (const auto& [label, set] : floors) {
      benchmark::RegisterBenchmark((label + "/" + name).c_str(), floor_scan, set, name)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2)
          ->Repetitions(kRepetitions)
          ->UseRealTime();
    }
  }
  return 0;
}

void concurrent(benchmark::State& state, std::shared_ptr<const Core> core, const std::string& name) {
  const std::string& text = input(name);
  benchmark::DoNotOptimize(core->audit_all(text, 256, 0));
  for (auto _ : state) {
    auto results = core->audit_all(text, 256, 0);
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

const int kRegistered = register_all();

// 1, 2, 4, 8 and one per core.
std::vector<int> concurrent_threads() {
  std::vector<int> counts = {1, 2, 4, 8, static_cast<int>(std::max(1U, std::thread::hardware_concurrency()))};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

const int kRegisteredConcurrent = [] {
  const auto core = engine({"heuristic-pi", "heuristic-pii", "heuristic-dlp", "tool-policy"});
  for (const char* name : {"dense_1MiB", "nohits_1MiB"}) {
    for (const int threads : concurrent_threads()) {
      benchmark::RegisterBenchmark((std::string("concurrent/") + name).c_str(), concurrent, core, name)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5)
          ->Repetitions(kRepetitions)
          ->UseRealTime()
          ->Threads(threads);
    }
  }
  return 0;
}();

// Collects each benchmark's best MB/s of its repetitions, by its name
// without its settings.
class GoalCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate) continue;
      std::string name = run.benchmark_name();
      if (const auto at = name.find("/min_time"); at != std::string::npos) {
        const auto threads = name.find("/threads:");
        name = name.substr(0, at) + (threads != std::string::npos ? name.substr(threads) : "");
      }
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates[name] = std::max(rates[name], found->second.value / 1e6);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> rate(const std::string& name) const {
    const auto found = rates.find(name);
    if (found == rates.end()) return std::nullopt;
    return found->second;
  }

  std::map<std::string, double> rates;
};

// The fastest npm redactor on `name` and its MB/s, when bench/redactor is
// installed (redact.js prints each library's rate on stderr and "MB/s NAME"
// of the fastest on stdout).
struct RedactorRate {
  double mbps = 0;
  std::string library;
};

std::optional<RedactorRate> redactor_rate(const std::string& name) {
  const std::filesystem::path script =
      std::filesystem::path(TAVISCOR_SOURCE_DIR) / "bench" / "redactor" / "redact.js";
  if (!std::filesystem::exists(script.parent_path() / "node_modules")) return std::nullopt;
  const auto dir = std::filesystem::temp_directory_path() / "taviscor-rules-bench";
  std::filesystem::create_directories(dir);
  const auto text_file = dir / (name + ".txt");
  const auto out_file = dir / (name + ".rate");
  std::ofstream(text_file, std::ios::binary) << input(name);
  const std::string command =
      "node '" + script.string() + "' '" + text_file.string() + "' > '" + out_file.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out_file);
  RedactorRate rate;
  if (!(in >> rate.mbps >> rate.library)) return std::nullopt;
  return rate;
}

void print_goals(const GoalCollector& results) {
  const auto cell = [](std::optional<double> value) {
    char buffer[32];
    if (!value) return std::string("-");
    std::snprintf(buffer, sizeof buffer, "%.2f", *value);
    return std::string(buffer);
  };
  const auto ratio = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
  };
  std::printf("\nLinear: MB/s at 16 MiB / MB/s at 1 MiB (goal >= 0.85)\n%-16s", "text");
  const std::vector<std::string> engines = {"heuristic-pi", "heuristic-pii", "heuristic-dlp", "tool-policy",
                                            "audit_all"};
  for (const auto& engine_name : engines) std::printf(" %14s", engine_name.c_str());
  std::printf("\n");
  for (const char* kind :
       {"dense", "nohits", "german", "oneumlaut", "umlauts", "eval", "curl", "rm", "digits", "line"}) {
    std::printf("%-16s", kind);
    for (const auto& engine_name : engines) {
      const auto big = results.rate(engine_name + "/" + kind + "_16MiB");
      const auto small = results.rate(engine_name + "/" + kind + "_1MiB");
      std::printf(" %14s", cell(ratio(big, small)).c_str());
    }
    std::printf("\n");
  }
  std::printf(
      "\nClean text: floor MB/s (one RE2::Set pass, one core); audit_all MB/s and its ratio to the floor, "
      "on every core and on one (goal >= 0.5)\n");
  std::printf("%-16s %10s %10s %8s %10s %8s\n", "text", "floor", "all cores", "ratio", "one core", "ratio");
  for (const char* name :
       {"nohits_1MiB", "nohits_16MiB", "german_1MiB", "german_16MiB", "oneumlaut_1MiB", "oneumlaut_16MiB"}) {
    const auto ours = results.rate(std::string("audit_all/") + name);
    const auto one_core = results.rate(std::string("audit_all_1core/") + name);
    const auto floor = results.rate(std::string("floor/all/") + name);
    std::printf("%-16s %10s %10s %8s %10s %8s\n", name, cell(floor).c_str(), cell(ours).c_str(),
                cell(ratio(ours, floor)).c_str(), cell(one_core).c_str(),
                cell(ratio(one_core, floor)).c_str());
  }
  std::printf(
      "\nDense text: fastest npm redactor MB/s (one core); audit_all MB/s and its ratio to it, on every core "
      "and on one (goal >= 2), that redactor\n");
  std::printf("%-16s %10s %10s %8s %10s %8s\n", "text", "redactor", "all cores", "ratio", "one core",
              "ratio");
  for (const char* name : {"dense_1MiB", "dense_16MiB"}) {
    const auto ours = results.rate(std::string("audit_all/") + name);
    const auto one_core = results.rate(std::string("audit_all_1core/") + name);
    const auto fastest = redactor_rate(name);
    const auto theirs = fastest ? std::optional<double>(fastest->mbps) : std::nullopt;
    std::printf("%-16s %10s %10s %8s %10s %8s  %s\n", name, cell(theirs).c_str(), cell(ours).c_str(),
                cell(ratio(ours, theirs)).c_str(), cell(one_core).c_str(),
                cell(ratio(one_core, theirs)).c_str(), fastest ? fastest->library.c_str() : "-");
  }
  std::printf("\nConcurrent audit_all: total MB/s and speed-up over one thread\n");
  for (const char* name : {"dense_1MiB", "nohits_1MiB"}) {
    const auto one = results.rate(std::string("concurrent/") + name + "/threads:1");
    for (const int threads : concurrent_threads()) {
      const auto total =
          results.rate(std::string("concurrent/") + name + "/threads:" + std::to_string(threads));
      std::printf("%-16s %d threads %10s %8s\n", name, threads, cell(total).c_str(),
                  cell(ratio(total, one)).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalCollector results;
  benchmark::RunSpecifiedBenchmarks(&results);
  print_goals(results);
  benchmark::Shutdown();
  return 0;
}

// Compilation and export of policy snapshots at 0, 1k and 10k rules.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "taviscor/policy_engine/snapshot.hpp"

namespace {

using namespace taviscor::policy_engine;

// A mix of kinds and forms, all distinct, so that every rule is validated,
// hashed for the conflict check and kept.
std::vector<RawPolicyRule> make_rules(int count) {
  std::vector<RawPolicyRule> rules;
  rules.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    RawPolicyRule rule{
        .created_at = 1700000000000 + i, .id = "01HRULE" + n, .effect = i % 3 ? "allow" : "block"};
    switch (i % 4) {
      case 0:
        rule.request_kind = "plain_network_request";
        rule.matches = {.app = "com.vendor.app" + n, .host = "*.host" + n + ".example.com"};
        break;
      case 1:
        rule.request_kind = "mcp_initialize";
        rule.matches = {.mcp_server = "Server " + n};
        break;
      case 2:
        rule.request_kind = "mcp_tools_call";
        rule.matches = {.mcp_server = "GitHub", .mcp_tool = "GitHub__Create-Issue_" + n};
        break;
      default:
        rule.request_kind = "native_tool_call";
        rule.matches = {.app = "com.vendor.agent", .native_tool = "fs.read_" + n};
        break;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

RawPolicyDefaults defaults() {
  return {"default_allow", "default_allow", "default_allow", "default_block", "default_allow"};
}

void BM_CompileSnapshot(benchmark::State& state) {
  const std::vector<RawPolicyRule> rules = make_rules(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RawPolicyRule> input = rules;  // compile_snapshot consumes its input.
    state.ResumeTiming();
    auto snapshot = compile_snapshot(std::move(input), defaults());
    if (!snapshot) state.SkipWithError(debug_string(snapshot.error()).c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompileSnapshot)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CompileExportEncode(benchmark::State& state) {
  const std::vector<RawPolicyRule> rules = make_rules(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RawPolicyRule> input = rules;
    state.ResumeTiming();
    auto snapshot = compile_snapshot(std::move(input), defaults());
    if (!snapshot) {
      state.SkipWithError(debug_string(snapshot.error()).c_str());
      break;
    }
    const nlohmann::json json = snapshot->export_snapshot();
    const std::vector<std::uint8_t> payload = nlohmann::json::to_msgpack(json);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompileExportEncode)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A conflict on the last rule: all rules before it are checked first.
void BM_CompileConflictAtEnd(benchmark::State& state) {
  std::vector<RawPolicyRule> rules = make_rules(static_cast<int>(state.range(0)));
  RawPolicyRule last = rules.front();
  last.id = "01HLATE";
  last.effect = last.effect == "allow" ? "block" : "allow";
  rules.push_back(std::move(last));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RawPolicyRule> input = rules;
    state.ResumeTiming();
    auto snapshot = compile_snapshot(std::move(input), defaults());
    if (snapshot) state.SkipWithError("expected a conflict");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_CompileConflictAtEnd)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

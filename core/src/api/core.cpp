#include "taviscor/core/core.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "api/shared_while_alive.hpp"
#include "heuristics/heuristic_pipeline.hpp"
#include "heuristics/mcp_policy.hpp"
#include "heuristics/rule_pipeline.hpp"
#include "pipelines/model_pipelines.hpp"

namespace taviscor::core {
namespace {

using PipelineResult = std::expected<std::shared_ptr<const AuditPipeline>, Error>;

template <typename Pipeline>
PipelineResult widen(std::expected<std::shared_ptr<const Pipeline>, Error> built) {
  if (!built) return std::unexpected(std::move(built).error());
  return std::shared_ptr<const AuditPipeline>(std::move(*built));
}

// The rule pipelines are built from fixed tables, so the engines alive at one
// time share one instance of each kind (their patterns' DFA caches are not
// duplicated); it is freed with the last engine that holds it.
PipelineResult rule_pipeline(heuristics::HeuristicKind kind) {
  using heuristics::HeuristicKind;
  using heuristics::HeuristicPipeline;
  static auto* shared = new SharedWhileAlive<AuditPipeline>[3];
  const auto slot = static_cast<std::size_t>(kind);
  return shared[slot].get_or_build([&] { return widen(HeuristicPipeline::build(kind)); });
}

PipelineResult tool_policy_pipeline() {
  static auto* shared = new SharedWhileAlive<AuditPipeline>();
  return shared->get_or_build([] { return widen(heuristics::ToolPolicyPipeline::build()); });
}

// The pipeline for one configuration, or nullopt for an unknown decoder kind.
std::optional<PipelineResult> build_pipeline(const ModelConfig& config) {
  using heuristics::HeuristicKind;
  const std::string& kind = config.decoder;
  if (kind == "ner" || kind == "classifier") return pipelines::load_classic_pipeline(config);
  if (kind == "gliner") return pipelines::load_gliner_pipeline(config);
  if (kind == "tool-policy") return tool_policy_pipeline();
  if (kind == "heuristic-pi") return rule_pipeline(HeuristicKind::prompt_injection);
  if (kind == "heuristic-pii") return rule_pipeline(HeuristicKind::pii);
  if (kind == "heuristic-dlp") return rule_pipeline(HeuristicKind::dlp);
  return std::nullopt;
}

// Runs one pipeline; an exception escaping it becomes its failure. Rule
// pipelines take the call's one prepared text.
std::expected<PipelineOutput, Error> guarded_audit(const AuditPipeline* pipeline,
                                                   const heuristics::ScanText& scan, std::size_t max_length,
                                                   AuditContext context) {
  if (pipeline == nullptr) return std::unexpected(Error{"no pipeline under this name", nullptr});
  try {
    if (const auto* rules = dynamic_cast<const heuristics::RulePipeline*>(pipeline))
      return rules->audit_scan(scan);
    return pipeline->audit(scan.original(), max_length, context);
  } catch (const std::exception& failure) {
    return std::unexpected(Error{std::string("pipeline raised: ") + failure.what(), nullptr});
  } catch (...) {
    return std::unexpected(Error{"pipeline raised an unknown exception", nullptr});
  }
}

std::expected<std::vector<ByteRange>, Error> guarded_token_offsets(const AuditPipeline* pipeline,
                                                                   std::string_view text,
                                                                   std::size_t max_length) {
  if (pipeline == nullptr) return std::unexpected(Error{"no pipeline under this name", nullptr});
  try {
    return pipeline->token_offsets(text, max_length);
  } catch (const std::exception& failure) {
    return std::unexpected(Error{std::string("pipeline raised: ") + failure.what(), nullptr});
  } catch (...) {
    return std::unexpected(Error{"pipeline raised an unknown exception", nullptr});
  }
}

}  // namespace

struct DetectionPool::Arena {
  explicit Arena(int slots) : arena(slots > 0 ? slots : tbb::task_arena::automatic) {}
  tbb::task_arena arena;
};

DetectionPool::DetectionPool(int slots) : arena_(std::make_unique<Arena>(slots)) {
  arena_->arena.initialize();
}

DetectionPool::~DetectionPool() = default;

void DetectionPool::execute(const std::function<void()>& work) { arena_->arena.execute(work); }

std::shared_ptr<DetectionPool> DetectionPool::fallback() {
  // Never destroyed: an engine may still run on it while the process exits.
  static auto* pool = new std::shared_ptr<DetectionPool>(std::make_shared<DetectionPool>());
  return *pool;
}

Core::Core(PipelineMap pipelines, std::shared_ptr<DetectionPool> pool)
    : pipelines_(std::move(pipelines)), pool_(pool ? std::move(pool) : DetectionPool::fallback()) {}

std::expected<std::shared_ptr<const Core>, CoreError> Core::load_from_configs(
    std::span<const ModelConfig> configs, std::shared_ptr<DetectionPool> pool) {
  PipelineMap pipelines;
  for (const auto& config : configs) {
    auto built = build_pipeline(config);
    if (!built) return std::unexpected(CoreError::unsupported_decoder(config.decoder));
    if (!*built) return std::unexpected(CoreError::pipeline_load(config.name, built->error()));
    pipelines.insert_or_assign(config.name, std::move(**built));
  }
  return std::make_shared<const Core>(std::move(pipelines), std::move(pool));
}

AuditResults Core::audit_all(std::string_view text, std::size_t max_length, AuditContext context) const {
  std::vector<std::pair<const std::string*, const AuditPipeline*>> work;
  work.reserve(pipelines_.size());
  for (const auto& [name, pipeline] : pipelines_) work.emplace_back(&name, pipeline.get());

  std::vector<std::optional<std::expected<PipelineOutput, CoreError>>> outputs(work.size());
  // Prepared once for every rule pipeline of this call: the marked copy of a
  // text that needs one is built by the first pipeline to ask and shared.
  const heuristics::ScanText scan(text);
  if (!work.empty()) {
    pool_->execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, work.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                            auto output = guarded_audit(work[i].second, scan, max_length, context);
                            if (output) {
                              outputs[i].emplace(std::move(*output));
                            } else {
                              outputs[i].emplace(std::unexpect,
                                                 CoreError::pipeline_execution(*work[i].first, "audit_all",
                                                                               std::move(output).error()));
                            }
                          }
                        });
    });
  }

  AuditResults results;
  results.reserve(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) results.emplace(*work[i].first, std::move(*outputs[i]));
  return results;
}

std::vector<std::string> Core::model_names() const {
  std::vector<std::string> names;
  names.reserve(pipelines_.size());
  for (const auto& [name, pipeline] : pipelines_) names.push_back(name);
  return names;
}

std::expected<std::vector<ByteRange>, CoreError> Core::token_offsets(std::string_view model_name,
                                                                     std::string_view text,
                                                                     std::size_t max_length) const {
  const auto found = pipelines_.find(std::string(model_name));
  if (found == pipelines_.end()) return std::unexpected(CoreError::model_not_found(std::string(model_name)));
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t covering = text.size() > kMax - 32 ? kMax : text.size() + 32;
  const std::size_t limit = std::max(max_length, covering);
  auto offsets = guarded_token_offsets(found->second.get(), text, limit);
  if (!offsets) {
    return std::unexpected(CoreError::pipeline_execution(found->first, "token_offsets", offsets.error()));
  }
  return std::move(*offsets);
}

}  // namespace taviscor::core

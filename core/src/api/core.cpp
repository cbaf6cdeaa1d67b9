#include "taviscor/core/core.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>

#include "api/engine_cache_parts.hpp"
#include "api/shared_while_alive.hpp"
#include "heuristics/heuristic_pipeline.hpp"
#include "heuristics/mcp_policy.hpp"
#include "heuristics/pattern.hpp"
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
// time share one instance of each kind through the cache; it is freed with
// the last engine that holds it.
PipelineResult rule_pipeline(EngineCache::Parts& cache, heuristics::HeuristicKind kind) {
  using heuristics::HeuristicPipeline;
  const auto slot = static_cast<std::size_t>(kind);
  return cache.rule_pipelines[slot].get_or_build([&] { return widen(HeuristicPipeline::build(kind)); });
}

PipelineResult tool_policy_pipeline(EngineCache::Parts& cache) {
  return cache.tool_policy.get_or_build([] { return widen(heuristics::ToolPolicyPipeline::build()); });
}

// The pipeline for one configuration, or nullopt for an unknown decoder kind.
std::optional<PipelineResult> build_pipeline(EngineCache& cache, const ModelConfig& config) {
  using heuristics::HeuristicKind;
  const std::string& kind = config.decoder;
  if (kind == "ner" || kind == "classifier") return pipelines::load_classic_pipeline(config, cache);
  if (kind == "gliner") return pipelines::load_gliner_pipeline(config, cache);
  if (kind == "tool-policy") return tool_policy_pipeline(cache.parts());
  if (kind == "heuristic-pi") return rule_pipeline(cache.parts(), HeuristicKind::prompt_injection);
  if (kind == "heuristic-pii") return rule_pipeline(cache.parts(), HeuristicKind::pii);
  if (kind == "heuristic-dlp") return rule_pipeline(cache.parts(), HeuristicKind::dlp);
  return std::nullopt;
}

// Runs one pipeline; an exception escaping it becomes its failure. Rule
// pipelines take the call's one prepared text and, when given, their share
// of the combined first pass.
std::expected<PipelineOutput, Error> guarded_audit(const AuditPipeline* pipeline,
                                                   const heuristics::ScanText& scan, std::size_t max_length,
                                                   AuditContext context, const std::vector<int>* first_pass) {
  if (pipeline == nullptr) return std::unexpected(Error{"no pipeline under this name", nullptr});
  try {
    if (const auto* rules = dynamic_cast<const heuristics::RulePipeline*>(pipeline))
      return rules->audit_scan(scan, first_pass);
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

// Whether the first passes of every rule pipeline, those that keep their
// own included, read `text` best in one set. On text broken into short runs
// by white space (prose, code, most JSON) one set reads about as fast as
// each of its parts, so it halves the time. On long runs without white space
// (random keys, encoded blobs) the credential patterns' counted runs beside
// every other pattern make its automaton build many more states than the
// two sets apart. Longer texts are judged by evenly spaced samples. Either
// way the passes name the same candidates, so findings never depend on it.
bool reads_well_in_one_set(std::string_view text) {
  constexpr std::size_t kLongRun = 32;  // bytes without white space
  constexpr std::size_t kSampleBytes = 4 << 10;
  constexpr std::size_t kSamples = 16;
  const auto long_run_bytes = [](std::string_view sample) {
    std::size_t total = 0;
    std::size_t run = 0;
    for (const char c : sample) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        if (run >= kLongRun) total += run;
        run = 0;
      } else {
        ++run;
      }
    }
    return run >= kLongRun ? total + run : total;
  };
  std::size_t looked = 0;
  std::size_t long_runs = 0;
  if (text.size() <= kSampleBytes * kSamples) {
    looked = text.size();
    long_runs = long_run_bytes(text);
  } else {
    const std::size_t stride = (text.size() - kSampleBytes) / (kSamples - 1);
    for (std::size_t k = 0; k < kSamples; ++k) {
      looked += kSampleBytes;
      long_runs += long_run_bytes(text.substr(k * stride, kSampleBytes));
    }
  }
  // At most one byte in eight in long runs.
  return long_runs * 8 <= looked;
}

// Texts shorter than this run on the calling thread alone. Below it only
// the pipelines run side by side (the walks split from 64 KiB, the passes
// from 128 KiB), which gains less than handing them over costs: at 32 KiB of
// mixed text a call took 0.70 ms alone and 0.73 ms spread over 15 cores.
constexpr std::size_t kSpreadBytes = 64 << 10;

// Calls on at least this many threads, on texts of at least this size, run
// the entity tables' own first passes (Core::rule_first_pass).
constexpr int kOwnPassesThreads = 8;
constexpr std::size_t kOwnPassesBytes = 256 << 10;

}  // namespace

// The rule pipelines of an engine with their patterns in one set: a text is
// read once for all their first passes instead of once per pipeline, which
// is most of their time on text without findings. A pipeline that keeps its
// own pass runs it beside this one, unless the text reads well in the whole
// set (reads_well_in_one_set).
struct Core::RuleFirstPass {
  std::vector<const heuristics::RulePipeline*> members;
  heuristics::CombinedSet set;
};

Core::Core(PipelineMap pipelines, std::shared_ptr<DetectionPool> pool)
    : pipelines_(std::move(pipelines)), pool_(pool ? std::move(pool) : DetectionPool::fallback()) {
  std::vector<const heuristics::RulePipeline*> all;
  for (const auto& [name, pipeline] : pipelines_) {
    const auto* rules = dynamic_cast<const heuristics::RulePipeline*>(pipeline.get());
    // One instance may serve under several names; its patterns go in once.
    if (rules != nullptr && std::find(all.begin(), all.end(), rules) == all.end()) all.push_back(rules);
  }
  // Without a set (one beyond its budget) each pipeline runs its own pass.
  const auto first_pass =
      [](std::vector<const heuristics::RulePipeline*> members) -> std::shared_ptr<const RuleFirstPass> {
    if (members.size() < 2) return nullptr;
    std::vector<const heuristics::PatternSet*> sets;
    for (const auto* member : members) sets.push_back(&member->pattern_set());
    auto set = heuristics::CombinedSet::compile(sets);
    if (!set) return nullptr;
    return std::make_shared<const RuleFirstPass>(RuleFirstPass{std::move(members), std::move(*set)});
  };
  std::vector<const heuristics::RulePipeline*> shared;
  std::copy_if(all.begin(), all.end(), std::back_inserter(shared),
               [](const heuristics::RulePipeline* rules) { return !rules->own_first_pass(); });
  rule_pass_ = first_pass(shared);
  if (shared.size() < all.size()) whole_rule_pass_ = first_pass(all);
  std::vector<const heuristics::RulePipeline*> in_one_pass;
  std::copy_if(all.begin(), all.end(), std::back_inserter(in_one_pass),
               [](const heuristics::RulePipeline* rules) { return !rules->windows_own_pass(); });
  spread_rule_pass_ = first_pass(in_one_pass);
}

std::expected<std::shared_ptr<const Core>, CoreError> Core::load_from_configs(
    std::span<const ModelConfig> configs, std::shared_ptr<DetectionPool> pool, EngineCache* cache) {
  std::optional<EngineCache> own_cache;
  if (cache == nullptr) cache = &own_cache.emplace();
  PipelineMap pipelines;
  for (const auto& config : configs) {
    auto built = build_pipeline(*cache, config);
    if (!built) return std::unexpected(CoreError::unsupported_decoder(config.decoder));
    if (!*built) return std::unexpected(CoreError::pipeline_load(config.name, built->error()));
    pipelines.insert_or_assign(config.name, std::move(**built));
  }
  return std::make_shared<const Core>(std::move(pipelines), std::move(pool));
}

// The combined first pass reads a text once for every rule pipeline, but
// alone and before any walk can start. A call that spreads over many
// threads finishes sooner when the pipelines whose own pass reads a long
// text in windows at once (the entity tables) run it beside the one pass of
// the others; a call on few threads spends less in all with the one pass.
// Either way each pipeline gets the same candidates.
const Core::RuleFirstPass* Core::rule_first_pass(std::string_view text) const {
  if (text.size() >= kOwnPassesBytes && tbb::this_task_arena::max_concurrency() >= kOwnPassesThreads)
    return spread_rule_pass_.get();
  return whole_rule_pass_ != nullptr && reads_well_in_one_set(text) ? whole_rule_pass_.get()
                                                                    : rule_pass_.get();
}

AuditResults Core::audit_all(std::string_view text, std::size_t max_length, AuditContext context) const {
  std::vector<std::pair<const std::string*, const AuditPipeline*>> work;
  work.reserve(pipelines_.size());
  for (const auto& [name, pipeline] : pipelines_) work.emplace_back(&name, pipeline.get());

  std::vector<std::optional<std::expected<PipelineOutput, CoreError>>> outputs(work.size());
  // Prepared once for every rule pipeline of this call: the marked copy of a
  // text that needs one is built by the first pipeline to ask and shared.
  const heuristics::ScanText scan(text);
  const auto run = [&](std::size_t i, const std::vector<int>* first_pass) {
    auto output = guarded_audit(work[i].second, scan, max_length, context, first_pass);
    if (output) {
      outputs[i].emplace(std::move(*output));
    } else {
      outputs[i].emplace(std::unexpect, CoreError::pipeline_execution(*work[i].first, "audit_all",
                                                                      std::move(output).error()));
    }
  };
  const auto run_all = [&](const std::vector<std::size_t>& items,
                           const std::vector<const std::vector<int>*>& first_passes) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t k = range.begin(); k != range.end(); ++k)
                          run(items[k], first_passes[k]);
                      });
  };
  const auto spread =
      text.size() >= kSpreadBytes ? DetectionPool::Spread::by_load : DetectionPool::Spread::calling_thread;
  if (!work.empty())
    pool_->execute(
        [&] {
          const RuleFirstPass* rule_pass = rule_first_pass(text);
          if (rule_pass == nullptr) {
            std::vector<std::size_t> items(work.size());
            for (std::size_t i = 0; i < work.size(); ++i) items[i] = i;
            const std::vector<const std::vector<int>*> none(work.size(), nullptr);
            run_all(items, none);
            return;
          }
          // The other pipelines start at once; the rule pipelines in the
          // combined set after the one pass that gives each its share.
          std::vector<std::size_t> rule_items;
          std::vector<std::size_t> rule_members;
          std::vector<std::size_t> other_items;
          for (std::size_t i = 0; i < work.size(); ++i) {
            const auto& members = rule_pass->members;
            const auto found = std::find(members.begin(), members.end(),
                                         dynamic_cast<const heuristics::RulePipeline*>(work[i].second));
            if (found == members.end()) {
              other_items.push_back(i);
            } else {
              rule_items.push_back(i);
              rule_members.push_back(static_cast<std::size_t>(found - members.begin()));
            }
          }
          tbb::parallel_invoke(
              [&] {
                const std::vector<const std::vector<int>*> none(other_items.size(), nullptr);
                run_all(other_items, none);
              },
              [&] {
                // Out of memory (or no memory for the answer): each pipeline
                // runs its own first pass, where a failure is its own.
                std::optional<std::vector<std::vector<int>>> shares;
                try {
                  shares = rule_pass->set.first_passes(scan);
                } catch (...) {
                  shares.reset();
                }
                std::vector<const std::vector<int>*> first_passes(rule_items.size(), nullptr);
                if (shares) {
                  for (std::size_t k = 0; k < rule_items.size(); ++k)
                    first_passes[k] = &(*shares)[rule_members[k]];
                }
                run_all(rule_items, first_passes);
              });
        },
        spread);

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

#include "taviscor/desktop/shell/pipeline_adapters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop {
namespace {

asio::awaitable<std::string> answer_with(std::string answer) { co_return answer; }

core::Entity entity(std::string group, std::size_t start, std::size_t end) {
  return {.entity_group = std::move(group), .score = 0.8F, .word = "w", .start = start, .end = end};
}

TEST(AuditAnalysis, TheAuditPathReadsTheOutcomeAndItsQuestionShowsItWhole) {
  const pipeline_host::AnalysisOutcome outcome{
      .verdict = pipeline_host::Verdict::block,
      .content = "text",
      .reasons = {pipeline_host::ReasonDetail::injection("Blocked by Classifier: pi"),
                  pipeline_host::ReasonDetail::sensitive({entity("EMAIL", 0, 3), entity("PER", 5, 9)}),
                  pipeline_host::ReasonDetail::sensitive({entity("LOC", 12, 14)})},
      .score = 0.7F};
  std::optional<std::pair<std::string, pipeline_host::AnalysisOutcome>> asked;
  const OutcomeQuestion ask = [&asked](std::string flow_id, pipeline_host::AnalysisOutcome shown) {
    asked.emplace(flow_id, std::move(shown));
    return answer_with("encode");
  };

  const audit_server::ContentAnalysis analysis = audit_analysis_of(outcome, ask);
  EXPECT_TRUE(analysis.blocks);
  EXPECT_EQ(analysis.score, 0.7F);
  EXPECT_EQ(analysis.sensitive_entities,
            (std::vector<core::Entity>{entity("EMAIL", 0, 3), entity("PER", 5, 9), entity("LOC", 12, 14)}));
  ASSERT_TRUE(analysis.ask_user);
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  EXPECT_EQ(runtime.block_on(analysis.ask_user("flow-1")), "encode");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->first, "flow-1");
  EXPECT_EQ(asked->second, outcome);

  // Nobody to ask: the audit path answers "block" itself.
  const auto quiet = audit_analysis_of(
      {.verdict = pipeline_host::Verdict::allow,
       .reasons = {pipeline_host::ReasonDetail::injection(std::string(pipeline_host::kNoThreatsDetected))}},
      {});
  EXPECT_FALSE(quiet.blocks);
  EXPECT_TRUE(quiet.sensitive_entities.empty());
  EXPECT_FALSE(quiet.ask_user);
}

TEST(PopupWindowSpec, MonitoringsPopUpHasTheDecisionPopUpsLookWithItsOwnTitleAndSize) {
  const platform::webview::WindowSpec spec = popup_window_spec({.label = "system-error-42",
                                                                .url = "popup.html?system_error=1",
                                                                .title = "T",
                                                                .inner_size = {560, 360}});
  EXPECT_EQ(spec.label, "system-error-42");
  EXPECT_EQ(spec.url, "popup.html?system_error=1");
  EXPECT_EQ(spec.title, "T");
  EXPECT_EQ(spec.inner_size, (platform::webview::Size{560, 360}));
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
}

}  // namespace
}  // namespace taviscor::desktop

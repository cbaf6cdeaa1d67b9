/*
 * Checks the six page view commands, which answer with JSON text for the tray window and the
 * pages. Tests call them by name: answer_of() picks the handler and run() parses its text, so that
 * one loop over kViews can cover them all. They look at how the proxy's state shows in the views,
 * which views remove expired live data, how paging and filter arguments are read, and what is
 * answered when tables are gone. Each test starts with an empty store and plants the rows it
 * counts.
 */
#include "taviscor/desktop/data_service/page_view_commands.hpp"

#include <functional>

#include "data_service_fixture.hpp"

namespace taviscor::desktop::data_service::testing {
namespace {

using store::views::FixedProxyRuntime;
using store::views::ProxyRuntime;
using Json = nlohmann::ordered_json;

const FixedProxyRuntime kStopped(false, false);
const FixedProxyRuntime kRunning(true, true);

// run() is for tests that look into the answer, answer_of() for those that need the exact text.
class PageViewCommandsTest : public DataServiceTest {
 protected:
  // The six commands by name, as the dispatcher runs them, with the JSON
  // text they answer read back.
  CommandAnswer run(const std::string& name, const ProxyRuntime& proxy,
                    nlohmann::json args = nlohmann::json::object()) {
    const TextAnswer answer = answer_of(name, proxy, std::move(args));
    // The error passes through unchanged, so tests can compare the command's own wording.
    if (!answer) return std::unexpected(answer.error());
    return Json::parse(answer->text);
  }
  TextAnswer answer_of(const std::string& name, const ProxyRuntime& proxy, nlohmann::json args) {
    // Call and read model are made for every name, though some handlers take no arguments and the
    // policies view does not take the proxy either.
    const auto c = call(name, std::move(args));
    const auto r = reads();
    if (name == "get_tray_window_view") return get_tray_window_view(r, proxy);
    if (name == "get_dashboard_page_view") return get_dashboard_page_view(r, proxy);
    if (name == "get_audits_page_view") return get_audits_page_view(r, proxy, c);
    if (name == "get_live_monitoring_page_view") return get_live_monitoring_page_view(r, proxy, c);
    if (name == "get_settings_page_view") return get_settings_page_view(r, proxy);
    if (name == "get_policies_page_view") return get_policies_page_view(r);
    // A misspelt name marks the test as failed, even where the caller expects an error.
    ADD_FAILURE() << name;
    return std::unexpected(std::string("no such command"));
  }
  static std::vector<std::string> statuses(const Json& kpis) {
    std::vector<std::string> out;
    // A card without a status is kept as "-", so the cards behind it do not move up in the
    // comparison.
    for (const Json& card : kpis)
      out.push_back(card["status"].is_null() ? "-" : card["status"].get<std::string>());
    return out;
  }
};

const std::vector<std::string> kViews = {"get_tray_window_view",   "get_dashboard_page_view",
                                         "get_audits_page_view",   "get_live_monitoring_page_view",
                                         "get_settings_page_view", "get_policies_page_view"};

TEST_F(PageViewCommandsTest, ViewsFollowTheProxysRunningState) {
  // Both states run against the same empty store, so a difference between the rounds comes from
  // the proxy alone.
  for (const auto* proxy : {&kStopped, &kRunning}) {
    const bool running = proxy == &kRunning;
    SCOPED_TRACE(running ? "running" : "stopped");
    auto tray = run("get_tray_window_view", *proxy);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const Json protecting = {{"status", "protecting"}, {"is_active", true}, {"status_label", "Protecting"}};
    const Json danger = {{"status", "danger"}, {"is_active", false}, {"status_label", "Danger"}};
    // Whole objects are compared, and with ordered_json the order of their members counts too.
    EXPECT_EQ((*tray)["protection_status"], running ? protecting : danger);
    auto settings = run("get_settings_page_view", *proxy);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ((*settings)["protection_status"], (*tray)["protection_status"]);

    // Cards of status "monitoring" follow the sidecar; the others stay.
    const std::string monitoring = running ? "monitoring" : "inactive";
    const std::pair<std::string, std::vector<std::string>> cards[] = {
        {"get_dashboard_page_view", {"blocked", monitoring, "safe", monitoring}},
        {"get_audits_page_view", {monitoring, "blocked", monitoring, "safe"}},
        {"get_live_monitoring_page_view", {monitoring, monitoring, monitoring, "safe"}},
    };
    for (const auto& [name, expected] : cards) {
      auto view = run(name, *proxy);
      ASSERT_TRUE(view.has_value()) << name << ": " << view.error();
      auto got = statuses((*view)["kpis"]);
      // Only the leading cards are compared: surplus ones are cut off, whereas a view with too few
      // keeps its shorter list and fails the comparison.
      got.resize(std::min(got.size(), expected.size()));
      EXPECT_EQ(got, expected) << name;
      // The label is checked on every card with that status, including those cut off above.
      for (const Json& card : (*view)["kpis"]) {
        if (card["status"] == monitoring) {
          EXPECT_EQ(card["status_label"], running ? "Monitoring" : "Inactive");
        }
      }
    }
  }
  auto policies = run("get_policies_page_view", kStopped);
  ASSERT_TRUE(policies.has_value());
  std::vector<std::string> keys;
  // ordered_json keeps the members in the order of the text, so this fixes their order as well as
  // their names.
  for (const auto& [key, value] : policies->items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_array()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"policy_sets", "rules", "discovered", "policy_defaults"}));
  // The page gets the store's text itself, not a second writing of it.
  auto text = answer_of("get_policies_page_view", kStopped, nlohmann::json::object());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, store::views::to_json(reads().get_policies_page_view().value()));
}

// Only the tray, dashboard and live monitoring views remove live data older
// than five minutes.
TEST_F(PageViewCommandsTest, OnlyTheLiveViewsPruneExpiredLiveData) {
  for (const std::string& name : kViews) {
    SCOPED_TRACE(name);
    // Each round plants one flow and one event a millisecond past the limit; the view's name in
    // the ids tells the rounds apart.
    const std::string old = flow("old-" + name, "chat", kNow - 300'001);
    event("e-" + name, old, "host_signal", kNow - 300'001, "{}");
    ASSERT_TRUE(run(name, kRunning).has_value());
    const bool prunes = name == "get_tray_window_view" || name == "get_dashboard_page_view" ||
                        name == "get_live_monitoring_page_view";
    // Flow and event share one fate: both are gone after a live view, and both remain after the
    // others.
    EXPECT_EQ(count("live_monitoring"), prunes ? 0 : 1);
    EXPECT_EQ(count("live_events"), prunes ? 0 : 1);
    // Rows that a view left in place would otherwise raise the counts of the next round. The
    // events are deleted before the flows they belong to.
    sql("DELETE FROM live_events; DELETE FROM live_monitoring");
  }
}

TEST_F(PageViewCommandsTest, AuditsPagePagingAndArguments) {
  // Gives a100 to a124, one second apart: a100 is 25 s old and a124 is 1 s old.
  for (int i = 0; i < 25; ++i) audit("a" + std::to_string(100 + i), kNow - 1000 * (25 - i));
  struct Case {
    nlohmann::json args;
    std::uint64_t page, page_size, items;
  } cases[] = {
      {nlohmann::json::object(), 0, 20, 20},
      {{{"pagination", {{"page", 3}, {"page_size", 0}}}}, 3, 1, 1},
      {{{"pagination", {{"page", 0}, {"page_size", 500}}}}, 0, 100, 25},
      {{{"pagination", {{"page", 9}, {"page_size", 10}}}}, 2, 10, 5},
      {{{"pagination", nullptr}, {"filters", nullptr}, {"selectedAuditId", nullptr}}, 0, 20, 20},
      // The array forms: every field in declared order.
      {{{"pagination", {1, 10}}}, 1, 10, 10},
      {{{"filters", {"chat-app", nullptr, nullptr, "allow", kNow - 5000, nullptr}}}, 0, 20, 5},
      {{{"filters", {{"decision", "block"}, {"unknown", 1}}}}, 0, 20, 0},
  };
  // Sizes out of range are corrected, not refused: 0 becomes 1 and 500 becomes 100. A page past
  // the end becomes the last one: 25 audits in tens make pages 0 to 2, so page 9 turns into page 2
  // with 5 items. The time filter includes its bound: from kNow - 5000 on there are the audits 5,
  // 4, 3, 2 and 1 seconds old. An unknown filter member is no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto view = run("get_audits_page_view", kRunning, c.args);
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ((*view)["pagination"]["page"], c.page);
    EXPECT_EQ((*view)["pagination"]["page_size"], c.page_size);
    EXPECT_EQ((*view)["items"].size(), c.items);
  }
  // The chosen audit comes back in a member of its own, beside the list of items.
  auto selected = run("get_audits_page_view", kRunning, {{"selectedAuditId", "a110"}});
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ((*selected)["selected_audit"]["audit"]["audit_id"], "a110");

  // Errors name the member by its path, such as pagination.page_size. A pagination object must
  // hold both its members, whereas leaving out pagination altogether gives the defaults of page 0
  // and size 20. A negative page is refused although one that is too high is corrected.
  const std::pair<nlohmann::json, std::string> refused[] = {
      {{{"pagination", {{"page", 1}}}},
       "command get_audits_page_view is missing its argument pagination.page_size"},
      {{{"pagination", {{"page", -1}, {"page_size", 10}}}},
       "command get_audits_page_view: argument pagination.page must be a non-negative integer"},
      {{{"pagination", {{"page", 0}, {"page_size", "10"}}}},
       "command get_audits_page_view: argument pagination.page_size must be an integer"},
      {{{"pagination", "first"}}, "command get_audits_page_view: argument pagination must be an object"},
      {{{"filters", {{"host", 7}}}}, "command get_audits_page_view: argument filters.host must be a string"},
      {{{"filters", {{"from_timestamp_ms", "today"}}}},
       "command get_audits_page_view: argument filters.from_timestamp_ms must be an integer"},
      {{{"selectedAuditId", 5}}, "command get_audits_page_view: argument selectedAuditId must be a string"},
  };
  for (const auto& [args, text] : refused) {
    auto view = run("get_audits_page_view", kRunning, args);
    ASSERT_FALSE(view.has_value()) << args;
    EXPECT_EQ(view.error(), text);
  }
}

TEST_F(PageViewCommandsTest, LiveMonitoringPageArguments) {
  // Three flows in pages of two leave one for page 1.
  for (int i = 0; i < 3; ++i) flow("f" + std::to_string(i), std::nullopt, kNow - 1000 * i);
  auto view = run("get_live_monitoring_page_view", kRunning,
                  {{"pagination", {{"page", 1}, {"page_size", 2}}}, {"selectedPreviewType", nullptr}});
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ((*view)["pagination"]["page"], 1);
  EXPECT_EQ((*view)["monitors"].size(), 1u);
  // The filters are given in array form here, the signal first. An unknown signal matches no flow,
  // unlike the unknown minSignal of the monitoring logs, which filters nothing.
  auto filtered = run("get_live_monitoring_page_view", kRunning, {{"filters", {"no-such-signal", nullptr}}});
  ASSERT_TRUE(filtered.has_value()) << filtered.error();
  EXPECT_EQ((*filtered)["monitors"].size(), 0u);

  // Here it is the page that is missing: a page_size alone is refused just as a page alone is for
  // the audits.
  const std::pair<nlohmann::json, std::string> refused[] = {
      {{{"selectedLiveId", true}},
       "command get_live_monitoring_page_view: argument selectedLiveId must be a string"},
      {{{"filters", {{"status", 1}}}},
       "command get_live_monitoring_page_view: argument filters.status must be a string"},
      {{{"pagination", {{"page_size", 10}}}},
       "command get_live_monitoring_page_view is missing its argument pagination.page"},
  };
  for (const auto& [args, text] : refused) {
    auto answer = run("get_live_monitoring_page_view", kRunning, args);
    ASSERT_FALSE(answer.has_value()) << args;
    EXPECT_EQ(answer.error(), text);
  }
}

TEST_F(PageViewCommandsTest, AnUnreadableDatabaseFailsEveryViewWithTheStoreText) {
  // Takes away enough tables that each of the six views misses one it reads. Foreign keys are off
  // for this connection so that references between the tables do not hinder the drops.
  sql("PRAGMA foreign_keys = OFF; DROP TABLE signals; DROP TABLE live_events; DROP TABLE live_monitoring; "
      "DROP TABLE audits; DROP TABLE settings; DROP TABLE policy_rules;");
  for (const std::string& name : kViews) {
    auto answer = run(name, kRunning);
    ASSERT_FALSE(answer.has_value()) << name;
    // The whole text is compared, so the answer may not add which table or statement failed.
    EXPECT_EQ(answer.error(), "database operation failed") << name;
  }
}

}  // namespace
}  // namespace taviscor::desktop::data_service::testing

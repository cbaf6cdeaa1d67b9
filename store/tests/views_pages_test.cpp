// The page views on small fixture stores: their JSON documents, paging,
// selection, filters and the proxy's corrections.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store_test_support.hpp"
#include "views_fixture.hpp"

namespace taviscor::store::testing {
namespace {

using views::FixedProxyRuntime;
using Json = nlohmann::json;

// The two ends of the proxy's state. The tray and settings pages read it to show "Protecting" or
// "Danger"; the audits, dashboard and policies pages are asked without it.
const FixedProxyRuntime kRunning(true, true);
const FixedProxyRuntime kStopped(false, false);

template <typename T>
Json json_of(const T& view) {
  // Parsing the text drops the order of the keys, since this Json type keeps them sorted. Tests
  // that care about field order compare the text of to_json instead.
  return Json::parse(views::to_json(view));
}

// Adds rows of the two tables under a live flow, with ids and times chosen by the test. Both take
// the live id that flow() returned.
class PagesTest : public ViewsTest {
 protected:
  void live_event(std::string_view id, const std::string& live_id, std::string_view type,
                  std::string_view signal, std::int64_t ts, std::string_view data,
                  std::optional<double> latency) {
    // The data goes in as given, so a test can store broken JSON and see how the page shows it. A
    // missing latency becomes SQL NULL, which is not the same as a latency of 0.
    sql("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
        "VALUES ('" +
        std::string(id) + "', '" + live_id + "', '" + std::string(type) + "', '" + std::string(signal) +
        "', " + std::to_string(ts) + ", '" + std::string(data) + "', " +
        (latency ? std::to_string(*latency) : "NULL") + ")");
  }
  void signal(std::string_view id, const std::string& live_id, std::int64_t created_at,
              std::optional<double> score, int triggered) {
    sql("INSERT INTO signals (id, live_id, detector, gate, score, triggered, created_at, meta_json) VALUES "
        "('" +
        std::string(id) + "', '" + live_id + "', 'det', 'gate', " +
        (score ? std::to_string(*score) : "NULL") + ", " + std::to_string(triggered) + ", " +
        std::to_string(created_at) + ", NULL)");
  }
};

TEST_F(PagesTest, TrayOfAnEmptyStoreAndWithTheProxyStopped) {
  auto view = reads().get_tray_window_view(kRunning);
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  // Compared as text, so the order of the fields and the explicit nulls are part of what is
  // checked. With no latency to average, the value is "0.0ms" and not a null.
  EXPECT_EQ(
      views::to_json(*view),
      R"({"protection_status":{"status":"protecting","is_active":true,"status_label":"Protecting"},)"
      R"("kpis":[{"key":"avg_latency","label":"Avg. Latency","value":"0.0ms","subtext":"AI traffic detection",)"
      R"("status":"safe","status_label":"Safe","icon":"gauge"},{"key":"current_status","label":"Current Status",)"
      R"("value":"Protecting","subtext":"Protecting state","status":"active","status_label":"Protecting",)"
      R"("icon":"shield"},{"key":"blocked_today","label":"Blocked Total","value":"0","subtext":)"
      R"("Blocked total today","status":"safe","status_label":null,"icon":"ban"}],"active_apps":[],)"
      R"("active_hosts":[],"last_activities":[]})");
  // The same empty store, so any difference comes from the proxy state alone. The status card
  // changes its value, status and label, but its subtext stays "Protecting state".
  auto stopped = reads().get_tray_window_view(kStopped);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->protection_status, (views::ProtectionStatusView{"danger", false, "Danger"}));
  EXPECT_EQ(stopped->kpis[1].value, "Danger");
  EXPECT_EQ(stopped->kpis[1].status, "blocked");
  EXPECT_EQ(stopped->kpis[1].status_label, "Danger");
  EXPECT_EQ(stopped->kpis[1].subtext, "Protecting state");
}

TEST_F(PagesTest, TrayLatencyThresholdBlocksAppsAndPrune) {
  // This flow carries the one latency that counts. Its update time is older than those of the four
  // flows below, so app-0 falls behind them in the list of active apps.
  const std::string live = flow("f0", "app-0", "host-0", "host_signal", kNow - 1000);
  live_event("e1", live, "detection", "host_signal", kNow - 1000, "{}", 150.0);
  // The blocked total adds two sources: this audit and the policy action on the next line, which
  // makes the "2" checked below.
  record({.id = "b", .ts = kNow - 5, .action = Action::block});
  policy_action("p", "block", kNow);
  for (int i = 1; i <= 4; ++i)
    flow("f" + std::to_string(i), "app-" + std::to_string(i), "host-x", "host_signal", kNow - i);
  // Older than five minutes: pruned before the read.
  const std::string old = flow("old", "app-old", "host-old", "host_signal", kNow - 300'001);
  // If this event were still counted, the average would be (150 + 9999) / 2 = 5074.5 ms instead of
  // 150.0.
  live_event("e-old", old, "detection", "host_signal", kNow - 300'001, "{}", 9999.0);

  auto view = reads().get_tray_window_view(kRunning);
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  EXPECT_EQ(view->kpis[0].value, "150.0ms");
  // An average of exactly 150 ms is not yet high; the limit has to be passed.
  EXPECT_EQ(view->kpis[0].status, "safe");
  EXPECT_EQ(view->kpis[2].value, "2");
  EXPECT_EQ(view->kpis[2].status, "blocked");
  // Five apps were live inside the five minutes and three are shown, newest first, so app-1 leads.
  // The hosts come down to two because flows 1 to 4 share host-x.
  ASSERT_EQ(view->active_apps.size(), 3u);
  EXPECT_EQ(view->active_apps[0].app_name, "app-1");
  ASSERT_EQ(view->active_hosts.size(), 2u);
  EXPECT_EQ(view->active_hosts[0].host, "host-x");
  ASSERT_EQ(view->last_activities.size(), 1u);
  // The lookup goes by id and not through the tray view, so it shows that the flow's row is gone
  // and not merely left out of the tray.
  EXPECT_FALSE(reads().query_live_joined_row(old)->has_value());

  // The average becomes (150 + 150.4) / 2 = 150.2 ms, just over the limit, and the card turns to
  // "flagged".
  live_event("e2", live, "detection", "host_signal", kNow - 900, "{}", 150.4);
  view = reads().get_tray_window_view(kRunning);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->kpis[0].value, "150.2ms");
  EXPECT_EQ(view->kpis[0].status, "flagged");
  EXPECT_EQ(view->kpis[0].status_label, "High Latency");
}

TEST_F(PagesTest, DashboardOfAnEmptyStore) {
  auto view = reads().get_dashboard_page_view();
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  std::string bars;
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; ++i) {
    // The seven bars end with today, Saturday the 7th, so the first is Sunday the 1st. A day
    // without audits still gets its bar, with zeros. The one-digit day after "2026-03-0" works
    // because the window stays within the 1st to the 7th.
    bars += std::string(i ? "," : "") + R"({"day_key":"2026-03-0)" + std::to_string(i + 1) +
            R"(","label":")" + days[i] + R"(","total_audits":0,"blocked_audits":0})";
  }
  EXPECT_EQ(
      views::to_json(*view),
      R"({"kpis":[{"key":"blocked_today","label":"Blocked Total","value":"0","subtext":"Blocked total today",)"
      R"("status":"blocked","status_label":null,"icon":"ban"},{"key":"audits_today","label":"Audits Today",)"
      R"("value":"0","subtext":"Captured decisions","status":"monitoring","status_label":null,"icon":"activity"},)"
      R"({"key":"avg_latency","label":"Avg. Latency","value":"0.0ms","subtext":"AI Detection average",)"
      R"("status":"safe","status_label":"Safe","icon":"gauge"},{"key":"historical","label":"Historical",)"
      R"("value":"0","subtext":"Audits in last 7 days","status":"monitoring","status_label":null,"icon":"chart"}],)"
      R"("history":[)" +
          bars +
          R"(],"live_preview":{"apps":{"active_items":[],"top_entities":[]},)"
          R"("hosts":{"active_items":[],"top_entities":[]}},"recent_audits":[]})");
  // Passing false turns the cards whose status is "monitoring" into "inactive". The blocked card
  // has a status of its own, so neither its status nor its null label changes.
  views::sync_monitoring_kpi_statuses(false, view->kpis);
  EXPECT_EQ(view->kpis[1].status_label, "Inactive");
  EXPECT_EQ(view->kpis[3].status, "inactive");
  EXPECT_EQ(view->kpis[0].status, "blocked");
  EXPECT_EQ(view->kpis[0].status_label, std::nullopt);
}

TEST_F(PagesTest, DashboardHistoryCountsAndTopEntities) {
  // The rows named d sit on the edges of the window. Today starts at kMidnight and the first bar
  // at kMidnight - 6 * kDay, a bound that is included: d6 lies on it and counts, d7 is one
  // millisecond earlier and does not.
  record({.id = "d0", .ts = kMidnight + 1, .action = Action::block});
  record({.id = "d1", .ts = kMidnight - 1});                                  // Friday
  record({.id = "d6", .ts = kMidnight - 6 * kDay, .action = Action::block});  // Sunday, first bar
  record({.id = "d7", .ts = kMidnight - 6 * kDay - 1});                       // before the first bar
  // An audit without a result still counts in its day's total but not as blocked, which gives
  // Friday's bar 1 and 0. Among the top entities it counts as approved.
  sql("UPDATE audits SET result_id = NULL WHERE id = 'd1'");
  // Hosts "B" and "a" with equal counts: "B" sorts first byte-wise.
  record({.id = "h1", .host = "a", .ts = kMidnight - 3 * kDay, .action = Action::block});
  record({.id = "h2", .host = "B", .ts = kMidnight - 3 * kDay, .action = Action::block});
  // Gives app-0 one block, app-1 two, and so on up to seven for app-6, 28 audits in all. They lie
  // ten days back, outside the history bars, so they also show that the top entities look further
  // back than the bars do.
  for (int i = 0; i < 7; ++i) {
    for (int b = 0; b <= i; ++b) {
      record({.id = "app" + std::to_string(i) + "-" + std::to_string(b),
              .app = "app-" + std::to_string(i),
              .ts = kMidnight - 10 * kDay,
              .action = Action::block});
    }
  }
  auto view = reads().get_dashboard_page_view();
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  EXPECT_EQ(view->kpis[0].value, "1");  // blocked today
  EXPECT_EQ(view->kpis[1].value, "1");  // audits today
  EXPECT_EQ(view->kpis[3].value, "5");  // six days before midnight on: d0 d1 d6 h1 h2; d7 is out
  const auto& h = view->history;
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0], (views::HistoryBarView{"2026-03-01", "Sun", 1, 1}));
  EXPECT_EQ(h[3], (views::HistoryBarView{"2026-03-04", "Wed", 2, 2}));
  EXPECT_EQ(h[5], (views::HistoryBarView{"2026-03-06", "Fri", 1, 0}));
  EXPECT_EQ(h[6], (views::HistoryBarView{"2026-03-07", "Sat", 1, 1}));
  // Seven apps with blocks, six shown: by blocks, then total, then key.
  const auto& apps = view->live_preview.apps.top_entities;
  // chat-app has six audits, d0, d1, d6, d7, h1 and h2, of which four are blocked. app-3 also has
  // four blocks but just four audits, so the larger total puts chat-app ahead. app-1 and app-0,
  // with two blocks and one, fall off the end.
  ASSERT_EQ(apps.size(), 6u);
  std::vector<std::string> labels;
  for (const auto& app : apps) labels.push_back(app.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"app-6", "app-5", "app-4", "chat-app", "app-3", "app-2"}));
  EXPECT_EQ(apps[0].blocked_count, 7);
  EXPECT_EQ(apps[3].blocked_count, 4);
  EXPECT_EQ(apps[3].approved_count, 2);  // one without result, one allowed
  EXPECT_NEAR(apps[3].blocked_ratio, 4.0 / 6.0, 1e-12);
  EXPECT_NEAR(apps[3].approved_ratio, 2.0 / 6.0, 1e-12);
  const auto& hosts = view->live_preview.hosts.top_entities;
  ASSERT_EQ(hosts.size(), 3u);
  // Hosts with one block each are told apart by key, compared as bytes: "B" is 0x42 and "a" is
  // 0x61. A comparison that ignored case would swap them.
  EXPECT_EQ(hosts[0].label, "api.example.com");
  EXPECT_EQ(hosts[1].label, "B");
  EXPECT_EQ(hosts[2].label, "a");
  EXPECT_EQ(hosts[2].entity_type, "host");
  // No audit here has a tool as its entity, and asking for that kind gives an empty list and not
  // an error.
  EXPECT_TRUE(reads().list_top_entity_ratios("tool", 6)->empty());
  // The store holds 34 audits by now; the dashboard shows five of them.
  EXPECT_EQ(view->recent_audits.size(), 5u);
}

TEST_F(PagesTest, AuditsPagePagingSelectionAndKpis) {
  // With no pagination given, the page is 0 and the size 20. An empty store has zero pages, not
  // one empty page, and nothing to select.
  auto empty = reads().get_audits_page_view({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value()) << empty.error().detail;
  EXPECT_EQ(json_of(empty->pagination),
            Json::parse(R"({"page":0,"page_size":20,"total_items":0,"total_pages":0,)"
                        R"("has_previous":false,"has_next":false})"));
  EXPECT_TRUE(json_of(*empty).at("selected_audit").is_null());
  EXPECT_EQ(empty->kpis[3].value, "0");
  EXPECT_EQ(empty->kpis[3].status, "safe");
  EXPECT_EQ(empty->kpis[3].status_label, "Safe");

  for (int i = 0; i < 25; ++i) {
    // Two digits keep the ids in time order, so a24 is the newest. Every fifth audit, from a00 to
    // a20, belongs to "other", which makes five. The newest alone carries a user action, so the
    // feedback card must show 1.
    record({.id = fmt::format("a{:02}", i),
            .app = i % 5 ? "chat-app" : "other",
            .ts = kNow - 1000 + i,
            .user_action = i == 24 ? std::optional<std::string>("override_block") : std::nullopt});
  }
  // Page 7 does not exist. 25 audits at ten a page make pages 0 to 2, so the last one is given: it
  // skips 20 audits, a24 to a05, and starts at a04. With no selection asked for, that first row is
  // selected.
  auto view = reads().get_audits_page_view({}, std::nullopt, inputs::ListPaginationInput{7, 10});
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  EXPECT_EQ(view->pagination, (views::PaginationView{2, 10, 25, 3, true, false}));
  ASSERT_EQ(view->items.size(), 5u);
  EXPECT_EQ(view->items[0].audit_id, "a04");
  ASSERT_TRUE(view->selected_audit.has_value());
  EXPECT_EQ(view->selected_audit->audit.audit_id, "a04");
  EXPECT_EQ(view->kpis[2].value, "1");  // one feedback today
  EXPECT_EQ(view->kpis[3].value, "1");
  EXPECT_EQ(view->kpis[3].status, "flagged");
  EXPECT_EQ(view->kpis[3].status_label, "Risky");
  // The options are gathered from the stored audits, each value once, and the names are sorted.
  EXPECT_EQ(view->filters, (views::AuditFilterOptionsView{
                               {"chat-app", "other"}, {"api.example.com"}, {"request"}, {"allow"}}));

  const struct {
    std::uint64_t page_size;
    std::uint64_t used;
  } sizes[] = {{0, 1}, {1000, 100}};
  // A page size is moved into the range 1 to 100 instead of being refused, so 0 becomes 1 and 1000
  // becomes 100.
  for (const auto& size : sizes) {
    auto sized =
        reads().get_audits_page_view({}, std::nullopt, inputs::ListPaginationInput{0, size.page_size});
    ASSERT_TRUE(sized.has_value());
    EXPECT_EQ(sized->pagination.page_size, size.used);
  }
  // An empty selection selects nothing; one outside the filters is shown.
  auto none = reads().get_audits_page_view({}, std::string(), std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->selected_audit.has_value());
  // The filter applies to the list and its total of five, but not to the selected audit: a01
  // belongs to chat-app and its detail is still returned.
  auto outside = reads().get_audits_page_view({.app_name = "other"}, std::string("a01"), std::nullopt);
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->pagination.total_items, 5u);
  ASSERT_TRUE(outside->selected_audit.has_value());
  EXPECT_EQ(outside->selected_audit->audit.app_name, "chat-app");
  // "tool" is a valid type that no audit here has, so the page succeeds with an empty list.
  auto filtered = reads().get_audits_page_view({.audit_type = "tool"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->pagination.total_items, 0u);
  EXPECT_TRUE(filtered->items.empty());
}

// The list and its count are separate queries, and a pager built on a count that differs from the
// list would offer pages that do not exist. Each case asks both with the same filters.
TEST_F(PagesTest, AuditCountsAgreeWithTheListUnderEveryFilter) {
  record({.id = "a1", .app = "x", .host = "h1", .ts = 10, .action = Action::block});
  record({.id = "a2", .app = "x", .host = "h2", .ts = 20, .type = AuditType::tool});
  record({.id = "a3", .app = "y", .host = "h1", .ts = 30});
  sql("UPDATE audits SET result_id = NULL WHERE id = 'a3'");
  // The app item turned into a host: its audits are neither listed nor counted.
  record({.id = "a4", .app = "z", .host = "h1", .ts = 40});
  // Upserting a known key under another kind changes the item in place, so the trail of a4 now
  // names a host where an app is expected.
  item("host", "z");
  // Filters with blanks around the text, or nothing but a tab, are held to agreement between list
  // and count; the test does not say how many rows they match.
  const inputs::AuditPageFilters cases[] = {
      {},
      {.app_name = "x"},
      {.host = " h1 "},
      {.app_name = "x", .host = "h2"},
      {.app_name = "z"},
      {.audit_type = "tool"},
      {.decision = "allow"},
      {.from_timestamp_ms = 20, .to_timestamp_ms = 40},
      {.app_name = "\t"},
  };
  for (const auto& filters : cases) {
    // The limit of 100 lies well above the four audits, so the size of the list is the full number
    // of matches.
    auto rows = reads().query_audit_rows(filters, 100, 0);
    auto count = reads().count_audit_rows(filters);
    ASSERT_TRUE(rows.has_value() && count.has_value());
    EXPECT_EQ(*count, rows->size()) << views::to_json(
        std::vector<std::string>{filters.app_name.value_or("-"), filters.host.value_or("-")});
  }
  // Agreement alone would also hold if both left out too much. This pins the number: four audits
  // are stored and a4 is not listed.
  EXPECT_EQ(*reads().count_audit_rows({}), 3u);
}

// The counts come from the totals while every audit is listed and from the
// audits once some are not (an audit whose trail is gone, an app item that
// became a host): either way they equal the list's length.
TEST_F(PagesTest, AuditCountsFromTheTotalsAgreeWithTheListWhetherOrNotEveryAuditIsListed) {
  record({.id = "a1", .app = "x", .host = "h1", .ts = 10, .action = Action::block});
  record({.id = "a2", .app = "x", .host = "h2", .ts = 20, .type = AuditType::tool});
  record({.id = "a3", .app = "y", .host = "h1", .ts = 30, .action = Action::block, .type = AuditType::tool});
  record({.id = "a4", .app = "z", .host = "h2", .ts = 40, .action = Action::translate});
  // This start time lies far from the others, and the upper bounds 900'000 and 900'001 in the
  // cases fall on it and just past it.
  record({.id = "a5", .app = "y", .host = "h2", .ts = 900'000, .action = Action::block});
  // Leaves one audit without a decision of its own, so the filter by decision has to treat it
  // alike in the list and in the count.
  sql("UPDATE audits SET result_id = NULL WHERE id = 'a2'");
  const inputs::AuditPageFilters cases[] = {
      {},
      {.app_name = "y"},
      {.host = "h2"},
      {.audit_type = "tool"},
      {.audit_type = " tool", .decision = "block "},
      {.decision = "allow"},
      {.decision = "block"},
      {.decision = "Block"},
      {.app_name = "y", .decision = "block"},
      {.host = "h1", .audit_type = "tool"},
      {.from_timestamp_ms = 20},
      {.to_timestamp_ms = 30},
      {.from_timestamp_ms = 11, .to_timestamp_ms = 900'001},
      {.decision = "block", .from_timestamp_ms = 30},
      {.decision = "allow", .from_timestamp_ms = 0},
      {.app_name = "y", .from_timestamp_ms = 0, .to_timestamp_ms = 900'000},
  };
  // Runs the same filters again after each change to the store. The state's name goes into the
  // trace, since a filter may agree in one state and fail in the next.
  const auto check_all = [&](std::string_view state) {
    for (const auto& filters : cases) {
      SCOPED_TRACE(std::string(state) + " " + filters.app_name.value_or("-") + " " +
                   filters.host.value_or("-") + " " + filters.audit_type.value_or("-") + " " +
                   filters.decision.value_or("-"));
      auto rows = reads().query_audit_rows(filters, 100, 0);
      auto count = reads().count_audit_rows(filters);
      ASSERT_TRUE(rows.has_value() && count.has_value());
      EXPECT_EQ(*count, rows->size());
    }
  };
  check_all("every audit listed");
  // The blocked audits are a1, a3 and a5; a4 was translated and a2 has no result.
  EXPECT_EQ(*reads().count_audit_rows({.decision = "block"}), 3u);
  // The check on foreign keys would refuse a trail id that does not exist, so it is off for the
  // update. It is switched on again in the same script because the setting belongs to the
  // connection, which goes back to the pool.
  sql("PRAGMA foreign_keys = OFF; UPDATE audits SET trail_id = 'gone' WHERE id = 'a5'; PRAGMA foreign_keys = "
      "ON");
  check_all("an audit without trail");
  // a5 has lost its trail and leaves the list, so a1 and a3 remain.
  EXPECT_EQ(*reads().count_audit_rows({.decision = "block"}), 2u);
  item("host", "z");
  check_all("an app item turned host");
  // Of the five audits, a5 has no trail and a4 no app item, which leaves three.
  EXPECT_EQ(*reads().count_audit_rows({}), 3u);
}

// Past the first thousand rows an unfiltered page is found in the start-time
// index alone, walked from whichever end is nearer: its rows, and their
// order among equal start times (rowid order), are those of the walk over
// every row, and so are the first thousand's.
TEST_F(PagesTest, DeepPagesAreTheRowsOfTheFullWalk) {
  constexpr int kAudits = 1500;
  std::string script =
      "PRAGMA foreign_keys = OFF; BEGIN; "
      "INSERT INTO registries (id, kind, key, created_at, updated_at) VALUES ('app', 'app', 'App', 0, 0), "
      "('host', 'host', 'Host', 0, 0); "
      "INSERT INTO audit_trails (id, app_id, host_id, created_at) VALUES ('t', 'app', 'host', 0); ";
  // Ids out of start order, runs of equal start times across page ends, and
  // result ids in rowid order, which a walk of the start and result index
  // newest first would give backwards among equal starts.
  for (int i = 0; i < kAudits; ++i) {
    // 7919 shares no factor with 1500, so the products modulo 1500 give each number from 0 to 1499
    // once: 0, 419, 838 and so on. The ids are therefore unique but say nothing about the start
    // time, and a page sorted by id would be caught.
    const int id = (i * 7919) % kAudits;
    // Dividing i by 3 gives three audits the same start time, and 20 is not a multiple of 3, so
    // page ends cut through such runs: the first page ends two rows into its seventh. Adding 10000
    // keeps the result ids at five digits, so their text order is the insertion order.
    script += "INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts) VALUES ('a" +
              std::to_string(id) + "', 't', 'request', 'r" + std::to_string(10000 + i) + "', " +
              std::to_string((i / 3) * 10) + "); ";
  }
  script += "COMMIT; PRAGMA foreign_keys = ON";
  sql(script);
  // The reference answer: plain SQL with its order written out, newest start first and then lowest
  // rowid. Its joins drop an audit whose trail is gone or whose items have the wrong kind, as the
  // list does.
  const auto walk = [&](std::uint64_t offset) {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(**connection,
                      "SELECT a.id FROM audits a JOIN audit_trails t ON "
                      "t.id = a.trail_id JOIN registries ap ON ap.id = t.app_id AND ap.kind = 'app' "
                      "JOIN registries h ON h.id = t.host_id AND h.kind = 'host' "
                      "ORDER BY a.start_ts DESC, a.rowid ASC LIMIT 20 OFFSET " +
                          std::to_string(offset));
  };
  // A failed read is recorded and gives an empty list, so the comparison below then fails as well,
  // unless the offset lies past the end.
  const auto page = [&](std::uint64_t offset) {
    auto rows = reads().query_audit_rows({}, 20, offset);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& row : *rows) ids.push_back(row.audit_id);
    }
    return ids;
  };
  // The offsets surround the places where the way of reading may change: 999 to 1001 at the first
  // thousand and 1480 for the last full page. 1485 leaves 15 rows, 1499 leaves one, and 1500 and
  // 1600 must give an empty page.
  for (const std::uint64_t offset :
       {0u, 1u, 2u, 500u, 999u, 1000u, 1001u, 1249u, 1480u, 1485u, 1499u, 1500u, 1600u}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(page(offset), walk(offset));
  }
  // With an audit left out of the list, the pages walk every row again.
  sql("PRAGMA foreign_keys = OFF; UPDATE audits SET trail_id = 'gone' WHERE id = 'a3'; PRAGMA foreign_keys = "
      "ON");
  // 1499 audits are now listed, so the page at 1480 has 19 rows. An answer that still found its
  // place by counting index entries, a3 included, could be one row off.
  for (const std::uint64_t offset : {1u, 1000u, 1480u}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(page(offset), walk(offset));
  }
}

TEST_F(PagesTest, AuditDetailPanelTrailThreatLevelsAndDefaults) {
  // Three audits of one trail, two of them with the same start time. The chat id is given just
  // here, and the trail must still report it after the later audits that came without one.
  record({.id = "t-a", .ts = 100, .threat = ThreatLevel::low, .trail = "trail", .chat = "c1", .latency = 12});
  record({.id = "t-c", .ts = 300, .threat = ThreatLevel::medium, .trail = "trail"});
  record({.id = "t-b",
          .ts = 300,
          .action = Action::block,
          .threat = ThreatLevel::high,
          .input = "in",
          .output = "out",
          .trail = "trail",
          .user_action = "override_allow"});
  // Takes away the metrics row, so the timeline has to show a null latency for t-c and still list
  // it.
  sql("DELETE FROM metrics WHERE audit_id = 't-c'");
  auto panel = reads().get_audit_detail_panel_view("t-b");
  ASSERT_TRUE(panel.has_value()) << panel.error().detail;
  ASSERT_TRUE(panel->has_value());
  const Json doc = json_of(**panel);
  // The trail takes the highest level among its audits, here from t-b, not that of its first or
  // latest one.
  EXPECT_EQ(doc.at("trail").at("threat_level"), "high");
  EXPECT_EQ(doc.at("trail").at("audit_count"), 3);
  EXPECT_EQ(doc.at("trail").at("chat_id"), "c1");
  EXPECT_EQ(doc.at("trail").at("app_name"), "chat-app");
  EXPECT_EQ(doc.at("audit").at("decision"), "block");
  EXPECT_EQ(doc.at("audit").at("original_content"), "in");
  EXPECT_EQ(doc.at("audit").at("normalized_content"), "out");
  EXPECT_EQ(doc.at("feedback").at("user_action"), "override_allow");
  std::vector<std::string> order;
  for (const auto& item : doc.at("trail_audits")) order.push_back(item.at("audit_id"));
  // The timeline runs oldest first. t-b and t-c both start at 300 and t-b was recorded last, yet
  // it comes first, so equal times are ordered by id and not by insertion.
  EXPECT_EQ(order, (std::vector<std::string>{"t-a", "t-b", "t-c"}));
  EXPECT_EQ(doc.at("trail_audits")[0].at("total_latency_ms"), 12);
  EXPECT_TRUE(doc.at("trail_audits")[2].at("total_latency_ms").is_null());

  // Without result, metrics, content or feedback: the defaults and nulls.
  sql("UPDATE audits SET result_id = NULL WHERE id = 't-c'");
  auto bare = reads().get_audit_detail_panel_view("t-c");
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  const Json b = json_of(**bare);
  // t-c was recorded as medium, but that level went with its result. Without one, the view falls
  // back to "allow" and "low", while the fields that have no default stay null.
  EXPECT_EQ(b.at("audit").at("decision"), "allow");
  EXPECT_EQ(b.at("audit").at("risk_level"), "low");
  EXPECT_TRUE(b.at("audit").at("result_meta_json").is_null());
  EXPECT_TRUE(b.at("audit").at("metrics").is_null());
  EXPECT_TRUE(b.at("feedback").is_null());
  // No end time was given, and the view reports the audit's own time of 300.
  EXPECT_EQ(b.at("audit").at("ended_at_ms"), 300);

  // A malformed result meta is shown as stored; a missing app item is "Unknown".
  sql("UPDATE audit_results SET meta_json = '{\"confidence\":' WHERE id = (SELECT result_id FROM audits "
      "WHERE id = 't-a');"
      "PRAGMA foreign_keys = OFF; UPDATE audit_trails SET app_id = 'gone' WHERE id = 'trail'; PRAGMA "
      "foreign_keys = ON");
  // Half a JSON document must not fail the panel: the text is passed on as it stands. The lost app
  // item shows the same way in both places that name it.
  auto odd = reads().get_audit_detail_panel_view("t-a");
  ASSERT_TRUE(odd.has_value() && odd->has_value());
  EXPECT_EQ((*odd)->audit.result_meta_json, "{\"confidence\":");
  EXPECT_EQ((*odd)->trail.app_name, "Unknown");
  EXPECT_EQ((*odd)->audit.app_name, "Unknown");

  // An unknown id is a successful read with an empty answer. An audit whose trail is missing is an
  // error instead, as the next test shows.
  EXPECT_FALSE(reads().get_audit_detail_panel_view("missing")->has_value());
}

// The panel and the page treat an orphaned audit differently. Asked for directly, it is an error
// with a fixed detail text; on the page it must not keep the sound audits from being shown.
TEST_F(PagesTest, ADeletedTrailNeverBreaksTheAuditsPage) {
  record({.id = "kept", .ts = 10});
  record({.id = "orphan", .ts = 20, .trail = "doomed"});
  // With foreign keys on, the delete could be refused or could touch the audit as well. Switched
  // off, it leaves the audit pointing at nothing.
  sql("PRAGMA foreign_keys = OFF; DELETE FROM audit_trails WHERE id = 'doomed'; PRAGMA foreign_keys = ON");
  auto panel = reads().get_audit_detail_panel_view("orphan");
  ASSERT_FALSE(panel.has_value());
  EXPECT_EQ(panel.error().message(), "database operation failed");
  EXPECT_EQ(panel.error().detail, "audit trail must exist for stored audit");
  // The page leaves the orphan out and shows no detail for it.
  auto page = reads().get_audits_page_view({}, std::string("orphan"), std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error().detail;
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].audit_id, "kept");
  // An audit was asked for by id, so the page does not fall back to its first row, "kept", as it
  // would with no selection.
  EXPECT_FALSE(page->selected_audit.has_value());
}

// The highest level wins and, among equals, the later item. Case does not matter for the rank, but
// the answer keeps the winner's spelling: {"High", "high"} gives "high" and the reverse gives
// "High". Unknown words rank alike, so "weird" wins by coming last. No items give no level at all.
TEST_F(PagesTest, TrailThreatLevelRule) {
  const auto level = [](std::vector<std::string> levels) {
    std::vector<views::AuditTrailTimelineItemView> items;
    for (auto& l : levels) items.push_back({"id", "request", "allow", std::move(l), 0, std::nullopt});
    return views::summarize_trail_threat_level(items);
  };
  EXPECT_EQ(level({}), std::nullopt);
  EXPECT_EQ(level({"low", "high", "medium"}), "high");
  EXPECT_EQ(level({"High", "high"}), "high");
  EXPECT_EQ(level({"high", "High"}), "High");
  EXPECT_EQ(level({"odd"}), "odd");
  EXPECT_EQ(level({"odd", "weird"}), "weird");
}

// The text for an event is built from data that may be broken or of the wrong type, so each gap
// has a fallback. A score of 0.876 is shown as 0.88; a host that is a number or a score that is
// text is left out of the sentence. Without a decision the policy text says "Allow", without an
// item type "policy", and an empty identifier drops the "for" part. Types are matched with their
// case, so "Detection" is titled as an unknown type.
TEST(LiveEventText, TitlesAndDescriptions) {
  struct Case {
    std::string_view type, signal, data, title, description;
  };
  const Case cases[] = {
      {"detection", "host_signal", R"({"context":{"host":"gateway"},"analysis":{"score":0.876}})",
       "Detection Signal", "Host_signal on gateway (score 0.88)"},
      {"detection", "host_signal", R"({"context":{"host":5},"analysis":{"score":"high"}})",
       "Detection Signal", "Host_signal"},
      {"detection", "", "not json", "Detection Signal", ""},
      {"policy", "policy_action_signal",
       R"({"policy":{"decision":"block","item_type":"app","identifier":"chat-client"}})", "Policy Action",
       "Block matched app policy for chat-client"},
      {"policy", "policy_action_signal", "{}", "Policy Action", "Allow matched policy policy"},
      {"policy", "s", R"({"policy":{"decision":"deny","identifier":""}})", "Policy Action",
       "Deny matched policy policy"},
      {"response", "s", "{", "Response Captured", "Sufficient data captured for analysis"},
      {"error", "s", "", "Pipeline Error", "An Error occurred"},
      {"mcp", "s", "", "MCP Activity", "MCP data captured"},
      {"a2a", "s", "", "A2A Activity", "A2A data captured"},
      {"tool", "s", "", "Tool Activity", "Detected tool usage"},
      {"extraction", "s", "", "Cancel Event", "Insufficient data detected"},
      {"Detection", "s", "", "Cancel Event", "Insufficient data detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.data));
    const auto text = views::describe_live_event(c.type, c.signal, c.data);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.description, c.description);
  }
}

TEST_F(PagesTest, LiveMonitoringOfAnEmptyStore) {
  // The arguments are the live id, the preview type, the preview id, the filters, the page and the
  // page size.
  auto view = reads().get_live_monitoring_page_view(std::nullopt, std::nullopt, std::nullopt, {}, 0, 20);
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  const Json doc = json_of(*view);
  EXPECT_EQ(doc.at("kpis")[0].at("value"), "0");
  EXPECT_EQ(doc.at("filters"), Json::parse(R"({"signals":[],"statuses":[]})"));
  EXPECT_EQ(doc.at("monitors"), Json::array());
  EXPECT_EQ(doc.at("pagination"), Json::parse(R"({"page":0,"page_size":20,"total_items":0,"total_pages":0,)"
                                              R"("has_previous":false,"has_next":false})"));
  EXPECT_TRUE(doc.at("selected_monitor").is_null());
  EXPECT_EQ(doc.at("kpis")[3].at("status"), "safe");
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  const std::string text = views::to_json(*view);
  // Field order is checked on the text, because the parsed document has its keys sorted and would
  // pass in whatever order they were written.
  EXPECT_LT(text.find("\"kpis\""), text.find("\"filters\""));
  EXPECT_LT(text.find("\"pagination\""), text.find("\"selected_monitor\""));
}

TEST_F(PagesTest, LiveMonitoringPagingSelectionPreviewAndFilters) {
  // 35 flows, newest first l00 .. l34; every third is idle for 20 s ("done").
  std::vector<std::string> ids;
  for (int i = 0; i < 35; ++i) {
    // A flow with i % 3 == 2 lies 20 s further back, which makes 11 of the 35 idle. The final "-
    // i" gives each flow its own update time, so the order has no ties.
    const std::int64_t at = kNow - (i % 3 == 2 ? 20'000 : 0) - i;
    ids.push_back(flow(fmt::format("flow{:02}", i), fmt::format("app-{}", i % 4),
                       fmt::format("host-{}", i % 2), i % 2 ? "auxiliary_ai_signal" : "host_signal", at));
  }
  const auto page_of = [&](auto... args) {
    auto view = reads().get_live_monitoring_page_view(args...);
    EXPECT_TRUE(view.has_value());
    return std::move(*view);
  };
  // Page past the end: the last page.
  auto last = page_of(std::nullopt, std::nullopt, std::nullopt, inputs::LiveMonitoringPageFilters{}, 99, 10);
  // 35 flows at ten a page end with page 3, so page 99 becomes (35 - 1) / 10 = 3, which holds the
  // remaining five.
  EXPECT_EQ(last.pagination, (views::PaginationView{3, 10, 35, 4, true, false}));
  EXPECT_EQ(last.monitors.size(), 5u);
  ASSERT_TRUE(last.selected_monitor.has_value());
  EXPECT_EQ(last.selected_monitor->live_id, last.monitors.front().live_id);
  // A selected monitor moves the page to the one that holds it.
  const std::string far = last.monitors.back().live_id;
  // The monitor is at position 34, and 34 / 10 = 3 overrides the page 0 that was asked for.
  auto selected = page_of(far, std::nullopt, std::nullopt, inputs::LiveMonitoringPageFilters{}, 0, 10);
  EXPECT_EQ(selected.pagination.page, 3u);
  EXPECT_EQ(selected.selected_monitor->live_id, far);
  // Excluded by the filter: the asked page and its first monitor.
  auto excluded = page_of(far, std::nullopt, std::nullopt,
                          inputs::LiveMonitoringPageFilters{.signal = "no_such_signal"}, 0, 10);
  EXPECT_TRUE(excluded.monitors.empty());
  EXPECT_FALSE(excluded.selected_monitor.has_value());
  // The filter matches nothing, yet its options are still offered. Were they taken from the
  // filtered rows, a user could not pick another signal from here.
  EXPECT_EQ(excluded.filters.signals, (std::vector<std::string>{"auxiliary_ai_signal", "host_signal"}));
  // Preview by host id picks that host's newest monitor; another case of the
  // type picks nothing by preview.
  const std::string host1 = item("host", "host-1");
  auto preview =
      page_of(std::nullopt, std::string("host"), host1, inputs::LiveMonitoringPageFilters{}, 0, 10);
  ASSERT_TRUE(preview.selected_monitor.has_value());
  EXPECT_EQ(preview.selected_monitor->host, "host-1");
  // Flows with an odd i use host-1. The newest of them is flow01, second in the list after flow00.
  EXPECT_EQ(preview.selected_monitor->live_id, preview.monitors[1].live_id);
  auto wrong_case =
      page_of(std::nullopt, std::string("Host"), host1, inputs::LiveMonitoringPageFilters{}, 0, 10);
  // "Host" matches no preview type, so the choice falls to the first monitor, as if no preview had
  // been given.
  EXPECT_EQ(wrong_case.selected_monitor->live_id, wrong_case.monitors[0].live_id);
  // Status filter; the options still cover every monitor.
  auto done = page_of(std::nullopt, std::nullopt, std::nullopt,
                      inputs::LiveMonitoringPageFilters{.status = "done"}, 0, 100);
  EXPECT_EQ(done.pagination.total_items, 11u);
  for (const auto& m : done.monitors) EXPECT_EQ(m.status, "done");
  EXPECT_EQ(done.filters.statuses, (std::vector<std::string>{"ai_detected", "detecting", "done"}));
  // The card counts the live flows before the filter, 35 and not 11.
  EXPECT_EQ(done.kpis[0].value, "35");
  // The size is moved into the range 1 to 100, as on the audits page.
  auto sized = page_of(std::nullopt, std::nullopt, std::nullopt, inputs::LiveMonitoringPageFilters{}, 0, 0);
  EXPECT_EQ(sized.pagination.page_size, 1u);
  auto capped =
      page_of(std::nullopt, std::nullopt, std::nullopt, inputs::LiveMonitoringPageFilters{}, 0, 500);
  EXPECT_EQ(capped.pagination.page_size, 100u);
}

// The live monitoring page reads whole only the flows it shows: every
// answer must equal the page built plainly from the joined rows, for each
// filter, page and selection, with flows the joins leave out among them.
TEST_F(PagesTest, LiveMonitoringPageEqualsThePageOfTheJoinedRows) {
  // Four signals, five apps and three hosts repeat at different rates, so the filters cut the list
  // in different places. The steps of 7 ms keep the update times apart; flows with i % 5 == 4 are
  // 15 s idle.
  for (int i = 0; i < 23; ++i) {
    static const char* kSignals[] = {"host_signal", "auxiliary_ai_signal", "full_extraction_signal",
                                     "policy_action_signal"};
    flow(fmt::format("flow{:02}", i), fmt::format("app-{}", i % 5), fmt::format("host-{}", i % 3),
         kSignals[i % 4], kNow - (i % 5 == 4 ? 15'000 : 0) - i * 7,
         i % 2 ? std::optional<std::string>("c") : std::nullopt);
  }
  // An app item of another kind: its flows are never listed.
  sql("UPDATE registries SET kind = 'host' WHERE key = 'app-3'");
  auto joined = reads().query_live_joined_rows();
  ASSERT_TRUE(joined.has_value());
  // Guards the test itself: if no flow were left out, the cases below would not cover the
  // difference between stored and listed flows.
  ASSERT_LT(joined->size(), 23u);
  const std::vector<views::LiveJoinedRow>& rows = *joined;
  const std::string host1 = item("host", "host-1");
  const std::string app2 = item("app", "app-2");
  struct Case {
    std::optional<std::string> live_id, preview_type, preview_id;
    inputs::LiveMonitoringPageFilters filters;
    std::uint64_t page, page_size;
  };
  // The cases include a page past the end, a selected flow that the filter removes, a live id that
  // does not exist next to a valid preview, a preview whose flows are filtered out, and a preview
  // id without an item.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, 0, 10},
      {{}, {}, {}, {}, 7, 4},
      {{}, {}, {}, {.signal = "full_extraction_signal"}, 0, 2},
      {{}, {}, {}, {.status = "done"}, 1, 3},
      {{}, {}, {}, {.signal = "host_signal", .status = "detecting"}, 0, 100},
      {rows[rows.size() - 2].live_id, {}, {}, {}, 0, 5},
      {rows[3].live_id, {}, {}, {.signal = "no_such_signal"}, 0, 5},
      {std::string("missing"), std::string("host"), host1, {}, 1, 5},
      {{}, std::string("host"), host1, {}, 0, 3},
      {{}, std::string("app"), app2, {.status = "done"}, 0, 1},
      {{}, std::string("app"), std::string("no-such-item"), {}, 2, 4},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const Case& in = cases[c];
    auto view = reads().get_live_monitoring_page_view(in.live_id, in.preview_type, in.preview_id, in.filters,
                                                      in.page, in.page_size);
    ASSERT_TRUE(view.has_value());
    // The same page, plainly.
    const std::uint64_t size = std::clamp<std::uint64_t>(in.page_size, 1, 100);
    std::set<std::string> signals, statuses;
    std::vector<views::LiveMonitorListItemView> filtered;
    for (const auto& row : rows) {
      const std::string status(views::summarize_monitor_status(row, kNow));
      // Collected before the filters are applied, so the expected options cover the rows that the
      // filters remove.
      signals.insert(row.current_signal);
      statuses.insert(status);
      if (in.filters.signal && row.current_signal != *in.filters.signal) continue;
      if (in.filters.status && status != *in.filters.status) continue;
      filtered.push_back({row.live_id, row.trail_id, row.chat_id, row.app_name, row.host, status, row.phase,
                          row.current_signal, row.risk_score, row.updated_at});
    }
    // A given live id comes before the preview even when it matches nothing: with "missing", the
    // loop below stops at once and host1 is not looked for.
    std::optional<std::string> target = in.live_id;
    // Searches the unfiltered rows, newest first. The flow found may be missing from the filtered
    // list; then no position is found below and the asked page stands.
    for (const auto& row : rows) {
      if (target || !in.preview_id) break;
      if ((in.preview_type == "host" && row.host_id == *in.preview_id) ||
          (in.preview_type == "app" && row.app_id == *in.preview_id)) {
        target = row.live_id;
      }
    }
    const std::uint64_t n = filtered.size();
    std::optional<std::uint64_t> at;
    for (std::uint64_t i = 0; i < n && target && !at; ++i) {
      if (filtered[i].live_id == *target) at = i;
    }
    // A found flow decides the page. Otherwise the asked page is cut to the last one: page 7 with
    // size 4 and 19 rows gives min(7, 18 / 4) = 4. The test for n == 0 is needed because n - 1
    // would wrap around in unsigned arithmetic.
    const std::uint64_t page = at ? *at / size : (n == 0 ? 0 : std::min(in.page, (n - 1) / size));
    // Both ends are cut to n, so a short last page does not run past the vector: page 4 of size 4
    // takes rows 16 to 18.
    const std::vector<views::LiveMonitorListItemView> shown(
        filtered.begin() + static_cast<std::ptrdiff_t>(std::min(page * size, n)),
        filtered.begin() + static_cast<std::ptrdiff_t>(std::min(page * size + size, n)));
    EXPECT_EQ(view->monitors, shown);
    EXPECT_EQ(view->pagination, views::make_pagination(page, size, n));
    EXPECT_EQ(view->filters.signals, std::vector<std::string>(signals.begin(), signals.end()));
    EXPECT_EQ(view->filters.statuses, std::vector<std::string>(statuses.begin(), statuses.end()));
    // The card is compared with the unfiltered rows, whatever the case's filters are.
    EXPECT_EQ(view->kpis[0].value, std::to_string(rows.size()));
    const std::optional<std::string> selected =
        at ? target : (shown.empty() ? std::nullopt : std::optional<std::string>(shown.front().live_id));
    ASSERT_EQ(view->selected_monitor.has_value(), selected.has_value());
    if (selected) EXPECT_EQ(view->selected_monitor->live_id, *selected);
  }
  // A flow the joined rows refuse fails the page with the same error.
  sql("UPDATE live_monitoring SET phase = x'00' WHERE rowid = (SELECT MAX(rowid) FROM live_monitoring)");
  auto refused = reads().query_live_joined_rows();
  ASSERT_FALSE(refused.has_value());
  auto page = reads().get_live_monitoring_page_view(std::nullopt, std::nullopt, std::nullopt, {}, 0, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().detail, refused.error().detail);
}

// The page lists flows of one update time in the joined rows' order (row
// id order), though its walk reads them in another, and takes the first
// flow of a preview in that order; a window with refused flows fails at
// the first of them in it, as the joined rows do.
TEST_F(PagesTest, LiveMonitoringPageKeepsTheOrderOfFlowsOfOneUpdateTime) {
  const std::string app_a = item("app", "app-a");
  const std::string app_b = item("app", "app-b");
  const std::string host = item("host", "host-a");
  std::string script = "BEGIN; ";
  for (int i = 0; i < 40; ++i) {
    // 17 and 40 share no factor, so the ids 100 to 139 occur once each and out of insertion order.
    // i / 8 gives five groups of eight flows with one update time, so a different rule for ties
    // would change the list. Every third flow, starting with the second, belongs to app-b.
    script +=
        "INSERT INTO live_monitoring (id, external_flow_id, app_id, host_id, phase, status, current_signal, "
        "updated_at) VALUES ('id-" +
        std::to_string((i * 17) % 40 + 100) + "', 'x" + std::to_string(i) + "', '" +
        (i % 3 == 1 ? app_b : app_a) + "', '" + host + "', 'p', 's', '" +
        (i % 2 ? "auxiliary_ai_signal" : "host_signal") + "', " + std::to_string(kNow - (i / 8) * 10) + "); ";
  }
  sql(script + "COMMIT");
  auto joined = reads().query_live_joined_rows();
  ASSERT_TRUE(joined.has_value()) << joined.error().detail;
  ASSERT_EQ(joined->size(), 40u);
  std::vector<std::pair<std::string, std::string>> order;  // live id, status
  std::optional<std::size_t> first_b;
  for (const auto& row : *joined) {
    // The size of the list so far is the position of the current row, so this keeps where the
    // first flow of app-b stands.
    if (!first_b && row.app_id == app_b) first_b = order.size();
    order.emplace_back(row.live_id, views::summarize_monitor_status(row, kNow));
  }
  ASSERT_TRUE(first_b.has_value());
  auto all = reads().get_live_monitoring_page_view(std::nullopt, std::nullopt, std::nullopt, {}, 0, 100);
  ASSERT_TRUE(all.has_value()) << all.error().detail;
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& monitor : all->monitors) listed.emplace_back(monitor.live_id, monitor.status);
  // One page of 100 holds the 40 flows, so the comparison covers the order within each group and
  // between groups.
  EXPECT_EQ(listed, order);
  auto preview = reads().get_live_monitoring_page_view(std::nullopt, std::string("app"), app_b, {}, 3, 7);
  ASSERT_TRUE(preview.has_value()) << preview.error().detail;
  ASSERT_TRUE(preview->selected_monitor.has_value());
  EXPECT_EQ(preview->selected_monitor->live_id, order[*first_b].first);
  // Page 3 was asked for, but the previewed flow decides: its position divided by the page size
  // gives the page.
  EXPECT_EQ(preview->pagination, views::make_pagination(*first_b / 7, 7, 40));

  // Two flows of one update time are broken in different columns, so the error tells which was met
  // first. x9 was inserted before x10, but by id x10 (id-110) would precede x9 (id-133). The
  // expected error names status, the column broken in x9.
  sql("UPDATE live_monitoring SET status = x'05' WHERE external_flow_id = 'x9'");
  sql("UPDATE live_monitoring SET phase = x'06' WHERE external_flow_id = 'x10'");
  auto refused = reads().get_live_monitoring_page_view(std::nullopt, std::nullopt, std::nullopt, {}, 0, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "column status: expected TEXT, found BLOB");
}

TEST_F(PagesTest, LiveMonitorDetailEventsSignalsAndKpis) {
  const std::string live = flow("f", "app", "host", "full_extraction_signal", kNow, "chat");
  live_event("e1", live, "detection", "host_signal", kNow - 20, R"({"context":{"host":"host"}})", 4.5);
  live_event("e2", live, "extraction", "full_extraction_signal", kNow - 10, "{bad", std::nullopt);
  // This event and the signal s0 lie one millisecond before midnight. The detail still lists them,
  // while the cards that count from midnight must leave them out.
  live_event("e3", live, "response", "mcp_extraction_signal", kMidnight - 1, "{}", std::nullopt);
  signal("s1", live, kNow - 20, 0.25, 1);
  signal("s2", live, kNow - 10, std::nullopt, 0);
  signal("s0", live, kMidnight - 1, 0.5, 1);
  item("app", "app");
  policy_set("set", "Set", 1, true);
  // A rule for the app and none for the host: the app's decision becomes "block" and the host's
  // stays empty, not "allow".
  rule("r", "set", "block", R"({"registry_key":"app"})");
  auto detail = reads().get_live_monitor_detail_view(live);
  ASSERT_TRUE(detail.has_value() && detail->has_value()) << (detail ? "" : detail.error().detail);
  const auto& d = **detail;
  EXPECT_EQ(d.status, "extracted");
  EXPECT_EQ(d.current_app_decision, "block");
  EXPECT_EQ(d.current_host_decision, std::nullopt);
  ASSERT_EQ(d.events.size(), 3u);
  // Events and signals are listed newest first, so e2 leads although e1 was inserted before it.
  // Its broken payload is passed on as stored, and its type still gives it a title.
  EXPECT_EQ(d.events[0].event_id, "e2");
  EXPECT_EQ(d.events[0].title, "Cancel Event");
  EXPECT_EQ(d.events[0].payload_json, "{bad");
  EXPECT_EQ(d.events[1].description, "Host_signal on host");
  ASSERT_EQ(d.signals.size(), 3u);
  EXPECT_EQ(d.signals[0].signal_id, "s2");
  EXPECT_FALSE(d.signals[0].triggered);
  EXPECT_TRUE(d.signals[1].triggered);
  EXPECT_FALSE(reads().get_live_monitor_detail_view("missing")->has_value());

  auto rows = reads().query_live_joined_rows();
  ASSERT_TRUE(rows.has_value());
  auto kpis = reads().build_live_monitoring_kpis(*rows);
  ASSERT_TRUE(kpis.has_value());
  EXPECT_EQ((*kpis)[0].value, "1");
  // s1 and s2 count, although s2 did not trigger and has no score; s0 is too old.
  EXPECT_EQ((*kpis)[1].value, "2");  // signals since midnight
  EXPECT_EQ((*kpis)[2].value, "1");  // one live id reached full extraction today
  EXPECT_EQ((*kpis)[3].value, "0");
  EXPECT_EQ((*kpis)[3].status, "safe");
  views::sync_monitoring_kpi_statuses(false, *kpis);
  EXPECT_EQ((*kpis)[0].status, "inactive");
  // Only "monitoring" cards follow the inactive state; this one keeps the status that comes from
  // its own value.
  EXPECT_EQ((*kpis)[3].status, "safe");
}

TEST_F(PagesTest, SettingsPageDecisionsAndProtection) {
  // The migrated store may bring settings of its own, which would show up in the exact text
  // compared below.
  sql("DELETE FROM settings");
  auto empty = reads().get_settings_page_view(kStopped);
  ASSERT_TRUE(empty.has_value()) << empty.error().detail;
  EXPECT_EQ(
      views::to_json(*empty),
      R"({"settings":[],"policy_decisions":[],"protection_status":{"status":"danger","is_active":false,)"
      R"("status_label":"Danger"}})");
  setting("pi_detection_active", "true");
  // Both times on this page are written as strings, and a value of 13 digits shows that none of
  // them is lost.
  sql("UPDATE settings SET updated_at = 1700000000123");
  item("app", "app-a");
  item("host", "host-b");
  item("mcp_tool", "tool-c");
  policy_set("on", "On", 1, true);
  policy_set("off", "Off", 1, false);
  // Eight rules, three of which may be listed. r4 is bound to a scope, r5 sits in a disabled set,
  // r6 names an unknown key, r7 a tool and not an app or host, and the JSON of r8 is cut off. None
  // of the five may fail the page.
  rule("r1", "on", "block", R"({"registry_key":"app-a"})", 100);
  rule("r2", kDefaultPolicySetId, "allow", R"({"registry_key":"app-a"})", 300);
  rule("r3", "on", "allow", R"({"registry_key":"host-b"})", 100);
  rule("r4", "on", "allow", R"({"registry_key":"host-b","scope_key":"app-a"})", 500);
  rule("r5", "off", "allow", R"({"registry_key":"host-b"})", 500);
  rule("r6", "on", "allow", R"({"registry_key":"nobody"})", 500);
  rule("r7", "on", "allow", R"({"registry_key":"tool-c"})", 500);
  rule("r8", "on", "allow", R"({"registry_key":)", 500);
  auto view = reads().get_settings_page_view(kRunning);
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  EXPECT_EQ(views::to_json(view->settings),
            R"([{"key":"pi_detection_active","value":"true","updated_at":"1700000000123"}])");
  // The page does not settle which rule wins: app-a appears twice, with the allow of 300 before
  // the block of 100. app-a and host-b share the time 100, and app-a comes first.
  EXPECT_EQ(views::to_json(view->policy_decisions),
            R"([{"identifier":"app-a","item_type":"app","decision":"allow","updated_at":"300"},)"
            R"({"identifier":"app-a","item_type":"app","decision":"block","updated_at":"100"},)"
            R"({"identifier":"host-b","item_type":"host","decision":"allow","updated_at":"100"}])");
  EXPECT_EQ(view->protection_status, views::protecting_status());
}

TEST_F(PagesTest, PoliciesPageListsCountsAndDiscovered) {
  // Leaves one default with a fixed time, so the exact text at the end depends neither on the
  // other defaults nor on when the store was migrated.
  sql("DELETE FROM policy_defaults WHERE request_kind <> 'mcp_tools_call'; UPDATE policy_defaults SET "
      "updated_at = 9");
  item("app", "app-a", std::nullopt, "App A");
  item("host", "host-b");
  item("host", "scope-only");
  policy_set("zeta", "Zeta", 5, true);
  policy_set("alpha", "Alpha", 5, false);
  policy_set("empty", "Empty", 1, true);
  // r1 and r2 share one update time to show the order of ties. r3 names a key without an item and
  // r4 has broken JSON; both count in their set but cannot be shown as rules.
  rule("r2", "zeta", "block", R"({"registry_key":"app-a"})", 200);
  rule("r1", "alpha", "allow", R"({"registry_key":"app-a","scope_key":"scope-only","scope_kind":"host"})",
       200);
  rule("r3", "zeta", "allow", R"({"registry_key":"nobody"})", 100);
  rule("r4", "zeta", "allow", R"({"registry_key":)", 50);
  auto view = reads().get_policies_page_view();
  ASSERT_TRUE(view.has_value()) << view.error().detail;
  // Sets of higher priority come first; alpha goes before zeta at equal priority, though it was
  // inserted later. The count of 3 for zeta includes r3 and r4. The disabled set is listed with
  // its rule, since this page is where sets are managed.
  EXPECT_EQ(views::to_json(view->policy_sets),
            R"([{"id":"alpha","name":"Alpha","enabled":false,"rule_count":1},)"
            R"({"id":"zeta","name":"Zeta","enabled":true,"rule_count":3},)"
            R"({"id":"empty","name":"Empty","enabled":true,"rule_count":0},)"
            R"({"id":"01default000000000000000000","name":"Default","enabled":true,"rule_count":0}])");
  EXPECT_EQ(
      views::to_json(view->rules),
      R"([{"id":"r1","policy_set_id":"alpha","registry_key":"app-a","kind":"app","display_name":"App A",)"
      R"("description":null,"scope_key":"scope-only","scope_kind":"host","effect":"allow","updated_at":200},)"
      R"({"id":"r2","policy_set_id":"zeta","registry_key":"app-a","kind":"app","display_name":"App A",)"
      R"("description":null,"scope_key":null,"scope_kind":null,"effect":"block","updated_at":200}])");
  std::vector<std::string> discovered;
  for (const auto& d : view->discovered) discovered.push_back(d.kind + ":" + d.key);
  // app-a is missing because rules name it. The item scope-only appears in r1 as the scope and not
  // as the key, and so still counts as having no rule.
  EXPECT_EQ(discovered, (std::vector<std::string>{"host:host-b", "host:scope-only"}));
  EXPECT_EQ(views::to_json(view->policy_defaults),
            R"([{"request_kind":"mcp_tools_call","effect":"default_allow","updated_at":9}])");
}

}  // namespace
}  // namespace taviscor::store::testing

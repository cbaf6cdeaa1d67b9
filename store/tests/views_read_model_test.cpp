// The read model's records, live rows, audit lists and protection status,
// on small stores built through the repositories.

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/testing/system.hpp"
#include "views_fixture.hpp"

namespace taviscor::store::testing {
namespace {

using views::ReadModel;

// Every expected string is the full serialized text, so the order of keys, the null forms and the
// quoting are all fixed here. Adding, renaming or moving a field in one of these views must change
// its string too.
TEST(ViewRecordsJson, KeysInOrderNullsAndNumberForms) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // An absent optional is written as null with its key kept. A score that is infinite or NaN has
  // no JSON form and becomes null as well. meta_json stays a quoted string even when it holds
  // "{}", and updated_at is quoted in the setting and decision views but a bare number in the rule
  // and default views. An empty list gives "[]".
  const Case cases[] = {
      {views::to_json(views::ProtectionStatusView{"danger", false, "Danger"}),
       R"({"status":"danger","is_active":false,"status_label":"Danger"})"},
      {views::to_json(views::AppSummaryView{"l", "a", "app", std::nullopt, "done", std::nullopt, "app"}),
       R"({"live_id":"l","app_id":"a","app_name":"app","process_id":null,"status":"done","action_state":null,"icon_hint":"app"})"},
      {views::to_json(views::SignalItemView{"s", "d", "g", std::nullopt, true, 7, std::nullopt}),
       R"({"signal_id":"s","detector":"d","gate":"g","score":null,"triggered":true,"created_at_ms":7,"meta_json":null})"},
      {views::to_json(
           views::SignalItemView{"s", "d", "g", std::numeric_limits<double>::infinity(), false, 7, "{}"}),
       R"({"signal_id":"s","detector":"d","gate":"g","score":null,"triggered":false,"created_at_ms":7,"meta_json":"{}"})"},
      {views::to_json(views::LiveMonitorListItemView{"l", std::nullopt, "c", "a", "h", "done", "p", "s",
                                                     std::nan(""), 9}),
       R"({"live_id":"l","trail_id":null,"chat_id":"c","app_name":"a","host":"h","status":"done","phase":"p","current_signal":"s","risk_score":null,"updated_at_ms":9})"},
      {views::to_json(views::SettingItemView{"k", "true", "1700"}),
       R"({"key":"k","value":"true","updated_at":"1700"})"},
      {views::to_json(views::PolicyDecisionSummaryView{"i", "app", "block", "12"}),
       R"({"identifier":"i","item_type":"app","decision":"block","updated_at":"12"})"},
      {views::to_json(views::PolicyRuleSummaryView{"r", "s", "k", "app", std::nullopt, "d", "sk",
                                                   std::nullopt, "deny", 12}),
       R"({"id":"r","policy_set_id":"s","registry_key":"k","kind":"app","display_name":null,"description":"d","scope_key":"sk","scope_kind":null,"effect":"deny","updated_at":12})"},
      {views::to_json(views::PolicyDefaultView{"mcp", "default_allow", 3}),
       R"({"request_kind":"mcp","effect":"default_allow","updated_at":3})"},
      {views::to_json(views::TopEntityRatioView{"host", "h1", "B", 1, 3, 0.25, 0.75}),
       R"({"entity_type":"host","entity_id":"h1","label":"B","approved_count":1,"blocked_count":3,"approved_ratio":0.25,"blocked_ratio":0.75})"},
      {views::to_json(std::vector<views::KpiCardView>{}), "[]"},
      {views::to_json(
           std::vector<views::KpiCardView>{{"k", "L", "0", std::nullopt, "safe", std::nullopt, "ban"}}),
       R"([{"key":"k","label":"L","value":"0","subtext":null,"status":"safe","status_label":null,"icon":"ban"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, c.expected);
  // The score is 0.5 rather than the NaN used above, because NaN is unequal to itself and would
  // make even a faithful copy compare as different.
  const views::LiveMonitorListItemView item{"l", "t", "c", "a", "h", "done", "p", "s", 0.5, 9};
  EXPECT_EQ(views::copy_live_monitor_item(item), item);
}

// The rule takes the signal, the flow's update time, the optional end of its latest trail and the
// current time. A flow idle for more than 10'000 ms is "done" whatever its signal; within that
// window the signal decides, and for the extraction signals the trail end as well.
TEST(LiveStatusRule, IdleWindowSignalsAndTrailEnds) {
  struct Case {
    std::string_view signal;
    std::int64_t idle;
    std::optional<std::int64_t> latest_end;  // relative to updated_at
    std::string_view expected;
  };
  // The idle limit is inclusive: 10'000 still gives "ai_detected", 10'001 gives "done". For
  // extraction signals an end one millisecond before the update is ignored, while an end equal to
  // it closes the flow. In the row with idle 5 and end 20 the end lies after the current time and
  // still counts, so it is compared with the update and not with the clock. Signals match by exact
  // case, and an unknown one falls back to "detecting".
  const Case cases[] = {
      {"auxiliary_ai_signal", 10'000, std::nullopt, "ai_detected"},
      {"auxiliary_ai_signal", 10'001, std::nullopt, "done"},
      {"insufficient_data_extraction_signal", 0, std::nullopt, "ai_detected"},
      {"policy_action_signal", 0, std::nullopt, "done"},
      {"full_extraction_signal", 0, std::nullopt, "extracted"},
      {"mcp_extraction_signal", 0, -1, "extracted"},
      {"mcp_extraction_signal", 0, 0, "done"},
      {"full_extraction_signal", 5, 20, "done"},
      {"host_signal", 0, std::nullopt, "detecting"},
      {"Auxiliary_ai_signal", 0, std::nullopt, "detecting"},
      {"host_signal", -50'000, std::nullopt, "detecting"},  // updated in the future: active
  };
  const std::int64_t updated = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " idle " + std::to_string(c.idle));
    std::optional<std::int64_t> end;
    // The offset becomes an absolute time: -1 gives 999'999, just before the update at 1'000'000.
    // A row without an offset passes no end at all, which is different from an end at 0.
    if (c.latest_end) end = updated + *c.latest_end;
    EXPECT_EQ(views::summarize_entity_status(c.signal, updated, end, updated + c.idle), c.expected);
  }
}

// Builds a row with the columns the summaries need. Ids are the names with an "id-" prefix, so an
// expected value shows at once whether an id or a name was used, and the optional columns stay
// empty until a test sets them.
views::LiveJoinedRow joined(std::string live, std::string app, std::string host, std::string signal,
                            std::int64_t updated) {
  views::LiveJoinedRow row;
  row.live_id = std::move(live);
  // The id must be built before the name is moved out on the next line, since a moved-from string
  // has no specified content. The host pair below keeps the same order.
  row.app_id = "id-" + app;
  row.app_name = std::move(app);
  row.host_id = "id-" + host;
  row.host = std::move(host);
  row.current_signal = std::move(signal);
  row.updated_at = updated;
  return row;
}

// Rows are expected newest first, and the summaries keep that order. The first row of an app or
// host speaks for it, later rows of the same one are passed over, and the list stops at three
// entries.
TEST(ActiveSummaries, NewestFlowPerEntityAtMostThreeIdleDoneSkipped) {
  const std::int64_t now = 1'000'000;
  std::vector<views::LiveJoinedRow> rows = {
      joined("l1", "a1", "h1", "host_signal", now),
      joined("l2", "a1", "h2", "auxiliary_ai_signal", now - 1),   // a1 again: app skipped
      joined("l3", "a2", "h1", "policy_action_signal", now - 2),  // done but active: listed
      joined("l4", "a3", "h3", "host_signal", now - 10'001),      // idle done: skipped
      joined("l5", "a4", "h4", "host_signal", now - 3),
      joined("l6", "a5", "h5", "host_signal", now - 4),  // fourth app: past the limit
  };
  // These optional columns show where they end up: the process id and the policy reach the app's
  // summary, the policy as its action state, and host_name reaches the summary of h2.
  rows[0].process_id = 42;
  rows[0].app_policy = "block";
  rows[1].host_name = "Second";
  const auto apps = views::summarize_active_apps(rows, now);
  // From six rows, l1, l3 and l5 remain. l2 repeats a1, l4 is "done" and idle for 10'001 ms, and
  // l6 would be the fourth app. l3 is "done" too but was updated 2 ms ago, so being done alone
  // does not drop a row.
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0], (views::AppSummaryView{"l1", "id-a1", "a1", 42, "detecting", "block", "a1"}));
  EXPECT_EQ(apps[1].live_id, "l3");
  EXPECT_EQ(apps[1].status, "done");
  EXPECT_EQ(apps[2].live_id, "l5");
  // The same rows give another choice by host: l3 repeats h1 and drops out, while l2 is the first
  // row of h2 and is listed. That leaves l1, l2 and l5, and l6 is again past the limit.
  const auto hosts = views::summarize_active_hosts(rows, now);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].live_id, "l1");
  EXPECT_EQ(hosts[1],
            (views::HostSummaryView{"l2", "id-h2", "h2", "Second", "ai_detected", std::nullopt, "h2"}));
  EXPECT_EQ(hosts[2].live_id, "l5");
  EXPECT_TRUE(views::summarize_active_apps({}, now).empty());
}

// The title comes from the input text, from the output text when there is no input, and otherwise
// from a sentence built from type, app and host. Chosen text is trimmed, its newlines become
// spaces, and it is then cut to length.
TEST(AuditTitle, TextChoiceLineJoinAndCut) {
  // The limit is 72 characters. A text of 72 passes whole; one of 73 keeps its first 71 and gains
  // three dots, so a cut title is 74 characters long.
  const std::string s72(72, 'x');
  const std::string s73(73, 'y');
  std::string e71;
  // The appended letter takes two bytes in UTF-8, so 72 of them are 144 bytes. A limit counted in
  // bytes would cut that text, and could cut it inside a letter.
  for (int i = 0; i < 71; ++i) e71 += "\xC3\xA9";
  const std::string e72 = e71 + "\xC3\xA9";
  struct Case {
    std::string type;
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::string expected;
  };
  // An input that is present but blank does not fall through to the output: the "response" row has
  // output text and still gets the built sentence. Only the newline is replaced, so the carriage
  // return of "\r\n" stays. In the built sentence the first letter of the type is raised, which
  // leaves "2fa" and an empty type as they are. In the last row the 71st character is the space
  // that replaced the newline; it stays before the dots because nothing is trimmed after the cut.
  const Case cases[] = {
      {"request", s72, std::nullopt, s72},
      {"request", s73, std::nullopt, std::string(71, 'y') + "..."},
      {"request", "  first line\nsecond line \n", std::nullopt, "first line second line"},
      {"request", "a\r\nb", std::nullopt, "a\r b"},
      {"response", " \n\t", "output text", "Response via app to host"},
      {"request", std::nullopt, " output text ", "output text"},
      {"request", std::nullopt, std::nullopt, "Request via app to host"},
      {"2fa", std::nullopt, std::nullopt, "2fa via app to host"},
      {"Tool", std::nullopt, std::nullopt, "Tool via app to host"},
      {"", std::nullopt, std::nullopt, " via app to host"},
      // Characters, not bytes, are counted.
      {"request", e72, std::nullopt, e72},
      {"request", e72 + "\xC3\xA9", std::nullopt, e71 + "..."},
      {"request", "\xE2\x80\x83wide\xE3\x80\x80", std::nullopt, "wide"},  // Unicode spaces trimmed
      {"request", std::string(70, 'z') + "\n" + std::string(10, ' ') + "tail", std::nullopt,
       std::string(70, 'z') + std::string(1, ' ') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(views::build_audit_title(c.type, c.input, c.output, "app", "host"), c.expected);
  }
}

// The rank ignores case but not surrounding spaces, so "high " ranks 0. Any other word ranks 0
// too, "critical" included, which puts it below "low".
TEST(ThreatLevelRank, WordsInAnyCase) {
  const std::pair<std::string_view, int> cases[] = {{"low", 1},   {"Medium", 2}, {"HIGH", 3},
                                                    {"high ", 0}, {"", 0},       {"critical", 0}};
  for (const auto& [text, rank] : cases) EXPECT_EQ(views::threat_level_rank(text), rank) << text;
}

// The fixture's midnight in the zone the tests run in, which must be the
// zone TZ names (an unknown zone is silently UTC to the C library).
TEST(LocalDays, TheFixtureMidnightIsTheZonesOwn) {
  // An unset TZ is read as UTC, and UTC is exempt from the check below because it needs no zone
  // file. For any other name the check stops the test with a clear message, where the C library
  // would go on in UTC and the date assertions would fail with no hint of the cause.
  const std::string zone = platform::get_env("TZ").value_or("UTC");
  if (zone != "UTC") {
    ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/" + zone))
        << "time zone " << zone << " is not installed";
  }
  // The platform call takes seconds while the store's times are milliseconds, hence the division.
  const auto local = platform::local_date_time(kMidnight / 1000);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->date, (platform::CivilDate{2026, 3, 7}));
  EXPECT_EQ(local->hour * 3600 + local->minute * 60 + local->second, 0);
  EXPECT_EQ(views::local_day_start_ms({2026, 3, 7}), kMidnight);
  EXPECT_EQ(views::today_start_ms(kNow), kMidnight);
  EXPECT_EQ(views::today_start_ms(kMidnight), kMidnight);
  // One millisecond before midnight belongs to the day before, whose start is exactly kDay
  // earlier. That holds only while the zone under test has no clock change between 6 and 7 March
  // 2026.
  EXPECT_EQ(views::today_start_ms(kMidnight - 1), kMidnight - kDay);
}

TEST(LocalDays, MidnightsThatRepeatOrDoNotExist) {
  // The time zone is state of the whole process, so the old one is kept and put back at the end.
  // Otherwise later tests that label or bound local days would run in Havana's zone.
  const std::string restore = platform::get_env("TZ").value_or("");
  const auto use_zone = [](const char* zone) { ::taviscor::testing::use_time_zone(zone); };
  use_zone("UTC");
  EXPECT_EQ(views::local_day_start_ms({2026, 3, 7}), 1772841600000);
  // This instant is 14:05 UTC on 7 March: 50'700'000 ms after the midnight expected here.
  EXPECT_EQ(views::today_start_ms(1772892300000), 1772841600000);
  // Brazil moved its clocks from 00:00 to 01:00 on 2018-11-04.
  use_zone("America/Sao_Paulo");
  // A midnight that does not exist yields 0, so a caller must not take 0 from this function for an
  // ordinary day start. The next day is regular again and begins at 02:00 UTC, the zone then being
  // two hours behind.
  EXPECT_EQ(views::local_day_start_ms({2018, 11, 4}), 0);
  EXPECT_EQ(views::local_day_start_ms({2018, 11, 5}), 1541383200000);
  // Cuba set its clocks back from 01:00 to 00:00 on 2018-11-04: midnight
  // happened twice; the earlier one counts.
  use_zone("America/Havana");
  // The expected instant is 04:00 UTC, midnight while summer time still ran four hours behind UTC.
  // The second midnight came 3'600'000 ms later.
  EXPECT_EQ(views::local_day_start_ms({2018, 11, 4}), 1541304000000);
  // A TZ that was unset or empty comes back as "UTC", the same zone that the test above assumes
  // when TZ is missing.
  use_zone(restore.empty() ? "UTC" : restore.c_str());
}

// A time on the same local day as the second argument is shown as hours and minutes. Any other day
// gets day and month in front, and that includes the day after, so the label tests for the same
// day and not for age.
TEST(RecentTimeLabel, TodayAndOtherDays) {
  EXPECT_EQ(views::recent_audit_time_label(kMidnight + 5 * 60'000, kNow), "00:05");
  EXPECT_EQ(views::recent_audit_time_label(kMidnight - 1, kNow), "06.03. 23:59");
  EXPECT_EQ(views::recent_audit_time_label(kMidnight + kDay, kNow), "08.03. 00:00");
}

using LiveRowsTest = ViewsTest;

// The window reaches back 300'000 ms and includes its edge: f1, exactly that old, is listed, and
// f2, one millisecond older, is not. Of the four flows, f3 and f1 remain, newest first.
TEST_F(LiveRowsTest, WindowOrderTrailEndsAndRegistryKinds) {
  EXPECT_TRUE(reads().query_live_joined_rows()->empty());
  const std::string inside =
      flow("f1", "app-a", "host-a", "full_extraction_signal", kNow - 300'000, "chat-1");
  flow("f2", "app-a", "host-a", "host_signal", kNow - 300'001);
  const std::string newest = flow("f3", "app-b", "host-b", "full_extraction_signal", kNow - 5);
  // A trail of the same app, host and chat that ended after the flow's update.
  record(
      {.id = "au1", .app = "app-a", .host = "host-a", .ts = kNow - 200'000, .trail = "t1", .chat = "chat-1"});
  // A trail without chat matches only a flow without chat.
  record({.id = "au2", .app = "app-b", .host = "host-b", .ts = kNow - 1, .trail = "t2", .chat = "other"});
  // A flow whose app item turned into a host is not listed.
  flow("f4", "shared", "host-c", "host_signal", kNow);
  item("host", "shared");

  auto rows = reads().query_live_joined_rows();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].live_id, newest);
  EXPECT_EQ((*rows)[0].latest_audit_end_ms, std::nullopt);
  EXPECT_EQ((*rows)[1].live_id, inside);
  EXPECT_EQ((*rows)[1].chat_id, "chat-1");
  EXPECT_EQ((*rows)[1].latest_audit_end_ms, kNow - 200'000);
  // The clock handed in equals the flow's own update time, so its idle time is 0 and the result
  // "done" can come only from the trail that ended 100'000 ms after the update. f3 carries the
  // same signal but no matching trail, and so stays "extracted".
  EXPECT_EQ(views::summarize_monitor_status((*rows)[1], kNow - 300'000), "done");
  EXPECT_EQ(views::summarize_monitor_status((*rows)[0], kNow), "extracted");
}

// The process id is read from the registry item's JSON metadata. Text that does not parse must
// cost only that one value: the row is still listed, and the read of the other rows goes on.
TEST_F(LiveRowsTest, ProcessIdFromMetadataAndMalformedMetadataLeavesTheRowWithout) {
  item("app", "with-pid", R"({"process_id":4242})");
  item("app", "broken", R"({"process_id":)");
  flow("f1", "with-pid", "h", "host_signal", kNow - 2);
  flow("f2", "broken", "h", "host_signal", kNow - 1);
  auto rows = reads().query_live_joined_rows();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].app_name, "broken");
  EXPECT_EQ((*rows)[0].process_id, std::nullopt);
  EXPECT_EQ((*rows)[1].process_id, 4242);
  auto one = reads().query_live_joined_row((*rows)[1].live_id);
  ASSERT_TRUE(one.has_value() && one->has_value());
  // Reading one flow by its id must give the same row as the window does, in every column
  // compared.
  EXPECT_EQ(**one, (*rows)[1]);
  // An unknown id is a success that holds an empty optional, not an error. The arrow looks into
  // the result, so a failed read has no optional here to ask.
  EXPECT_FALSE(reads().query_live_joined_row("missing")->has_value());
}

// The window's trail ends come from the trails that ended within it; the
// single-monitor read still asks the correlated subquery of each flow, so
// the two must agree on every flow, and fail alike on an end that is not
// an integer.
TEST_F(LiveRowsTest, WindowTrailEndsAgreeWithEachFlowsOwnSubquery) {
  const char* apps[] = {"app-a", "app-b"};
  const char* hosts[] = {"host-a", "host-b"};
  const std::optional<std::string> chats[] = {std::nullopt, "chat-1", "chat-2"};
  // Two apps, two hosts, three chat values and four ages make 48 flows. The oldest is 250'000 ms
  // old, so all of them lie within the window, and the count asserted below depends on that.
  int n = 0;
  for (const char* app : apps) {
    for (const char* host : hosts) {
      for (const auto& chat : chats) {
        for (const std::int64_t age : {250'000, 60'000, 5'000, 0}) {
          const std::string id = "f" + std::to_string(n++);
          // n has already been raised by the id above, so the first flow gets the extraction
          // signal and the signals alternate from there.
          flow(id, app, host, n % 2 ? "full_extraction_signal" : "host_signal", kNow - age, chat);
        }
      }
    }
  }
  // Trails of every group that ended long before the window, within it
  // (before and after some of its flows), and a few still open.
  int t = 0;
  for (const char* app : apps) {
    for (const char* host : hosts) {
      for (const auto& chat : chats) {
        for (const std::int64_t age : {900'000, 200'000, 30'000, 4'000}) {
          // The counter rises even when a trail is skipped, so the fourth, ninth and every fifth
          // after that are missing and the groups differ in their trails. Since it rises before
          // the id is built, the first trail is 't1' and there is no 't4'.
          if ((t++ % 5) == 3) continue;
          // The insert goes straight to the table to control chat and end freely. A missing chat
          // must be written as NULL without quotes, because the text 'NULL' would be a chat of its
          // own. Every id divisible by seven leaves its trail open.
          sql("INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at) VALUES ('t" +
              std::to_string(t) + "', " + (chat ? "'" + *chat + "'" : std::string("NULL")) +
              ", (SELECT id FROM registries WHERE kind = 'app' AND key = '" + app +
              "'), (SELECT id FROM registries WHERE kind = 'host' AND key = '" + host + "'), 0, " +
              (t % 7 == 0 ? std::string("NULL") : std::to_string(kNow - age)) + ")");
        }
      }
    }
  }
  // Compares the window with the single read flow by flow. It is run again after each change of a
  // trail, so both reads have to follow the change in the same way.
  const auto agree = [&] {
    auto rows = reads().query_live_joined_rows();
    ASSERT_TRUE(rows.has_value()) << rows.error().detail;
    ASSERT_EQ(rows->size(), 48u);
    int found = 0;
    for (const views::LiveJoinedRow& row : *rows) {
      auto one = reads().query_live_joined_row(row.live_id);
      ASSERT_TRUE(one.has_value() && one->has_value());
      EXPECT_EQ(row.latest_audit_end_ms, (*one)->latest_audit_end_ms) << row.live_id;
      if (row.latest_audit_end_ms) ++found;
    }
    // Some flows must have an end and some must not. Without these two bounds the comparison would
    // also pass if both reads returned no end for any flow.
    EXPECT_GT(found, 0);
    EXPECT_LT(found, 48);
  };
  agree();
  // A later trail of one group moves that group's answer for every flow.
  sql("UPDATE audit_trails SET ended_at = " + std::to_string(kNow + 5) + " WHERE id = 't2'");
  agree();

  // An end that is no integer: a real at or after a flow's update, or any
  // text, fails the window as it fails that flow's own read; a real before
  // every update of its group counts as no end.
  for (const auto& [end, fails] : std::vector<std::pair<std::string, bool>>{
           {std::to_string(kNow + 10) + ".5", true}, {"'soon'", true}, {"12.5", false}}) {
    SCOPED_TRACE(end);
    // The fraction matters: a column of INTEGER affinity stores 12.0 as the integer 12 but leaves
    // 12.5 a real. Text sorts above every number in SQLite, so 'soon' counts as later than any
    // update, while 12.5 is below them all and is never picked.
    sql("UPDATE audit_trails SET ended_at = " + end + " WHERE id = 't2'");
    auto rows = reads().query_live_joined_rows();
    EXPECT_EQ(rows.has_value(), !fails);
    // When the window succeeds, the full comparison runs again, so the early real has to be passed
    // over in the same way by both reads.
    if (!fails) agree();
  }
}

// The rows are those of a walk by update time, newest first, with flows of
// one update time in rowid order, whatever their ids and columns; a window
// with refused flows fails at the first of them in that order.
TEST_F(LiveRowsTest, FlowsOfOneUpdateTimeInRowidOrderAndTheFirstRefusalInIt) {
  const std::string app = item("app", "app-a");
  const std::string host = item("host", "host-a");
  // Runs of equal update times whose ids, statuses and chats fall in
  // another order than their rows, with a flow of another app between.
  std::string script = "PRAGMA foreign_keys = OFF; BEGIN; ";
  // Each run of four flows shares one update time, with runs 10 ms apart. Multiplying by 17 modulo
  // 40 gives each id once in a scattered order: the first run gets 100, 117, 134 and 111. Adding
  // 100 keeps the numbers at three digits, so text order equals number order. Statuses fall from
  // 's39' to 's0', against the rowid.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    script +=
        "INSERT INTO live_monitoring (id, external_flow_id, chat_id, app_id, host_id, phase, status, "
        "current_signal, updated_at) VALUES ('id-" +
        std::to_string((i * 17) % 40 + 100) + "', 'x" + n + "', " + (i % 3 ? "'c" + n + "'" : "NULL") +
        ", '" + (i == 7 ? std::string("nobody") : app) + "', '" + host + "', 'p', 's" +
        std::to_string(39 - i) + "', 'host_signal', " + std::to_string(kNow - (i / 4) * 10) + "); ";
  }
  sql(script + "COMMIT; PRAGMA foreign_keys = ON");
  // The expected order comes from a plain query without a time window. It can stand in for the
  // window because the oldest flow is only 90 ms old.
  const auto walked = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(**connection,
                      "SELECT lm.id FROM live_monitoring lm JOIN registries a ON a.id = lm.app_id AND "
                      "a.kind = 'app' JOIN registries h ON h.id = lm.host_id AND h.kind = 'host' "
                      "ORDER BY lm.updated_at DESC, lm.rowid ASC");
  };
  const auto listed = [&] {
    auto rows = reads().query_live_joined_rows();
    EXPECT_TRUE(rows.has_value()) << rows.error().detail;
    std::vector<std::string> ids;
    // A failed read yields an empty list, so the comparison reports a difference instead of the
    // loop reading a missing value.
    for (const auto& row : rows.value_or(std::vector<views::LiveJoinedRow>{})) ids.push_back(row.live_id);
    return ids;
  };
  // Of the 40 flows, the one with i equal to 7 belongs to "nobody" and drops out of the join.
  ASSERT_EQ(walked().size(), 39u);
  EXPECT_EQ(listed(), walked());

  // Two refused flows of one update time: the one of the lower rowid fails
  // the window, though its id and columns come later.
  sql("UPDATE live_monitoring SET status = x'05' WHERE external_flow_id = 'x9'");
  // x9 and x10 both have i / 4 equal to 2 and so share one update time. Their ids are 'id-133' and
  // 'id-110', so a walk in id order would meet x10 first and report its phase. The expected
  // message names status, the column damaged in x9.
  sql("UPDATE live_monitoring SET phase = x'06' WHERE external_flow_id = 'x10'");
  auto refused = reads().query_live_joined_rows();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "column status: expected TEXT, found BLOB");
  // An update time that is no integer sorts before every number.
  sql("UPDATE live_monitoring SET updated_at = 'later' WHERE external_flow_id = 'x30'");
  // Text sorts above numbers, so the changed flow is newer than any window bound and comes first
  // in descending order. Its error now hides those of x9 and x10, which are still in the table.
  refused = reads().query_live_joined_rows();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "column updated_at: expected INTEGER, found TEXT");
}

// A rule takes effect when its set is enabled, it has no scope and its matcher names a registry
// item. The item's own kind decides between the app map and the host map; among competing rules
// the higher set priority wins, and then the later rule.
TEST_F(LiveRowsTest, PolicyEffectsByPriorityUnscopedEnabledAndValid) {
  item("app", "app-a");
  item("app", "app-b");
  item("host", "host-a");
  policy_set("high", "High", 10, true);
  policy_set("low", "Low", 5, true);
  policy_set("off", "Off", 99, false);
  rule("r1", "low", "allow", R"({"registry_key":"app-a"})");
  rule("r2", "high", "block", R"({"registry_key":"app-a"})");
  rule("r3", "off", "ask", R"({"registry_key":"app-b"})");
  rule("r4", "high", "ask", R"({"registry_key":"app-b","scope_key":"host-a","scope_kind":"host"})");
  rule("r5", "high", "block", R"({"registry_key":"nobody"})");
  rule("r6", "high", "block", R"({"registry_key":)");  // malformed: matches nothing, breaks nothing
  // r7 and r8 sit in one set and so share a priority. The last argument breaks the tie: 2000 beats
  // 1000, and host-a is blocked.
  rule("r7", "low", "allow", R"({"registry_key":"host-a"})", 1000);
  rule("r8", "low", "block", R"({"registry_key":"host-a"})", 2000);
  auto effects = reads().query_active_policy_effects();
  ASSERT_TRUE(effects.has_value()) << effects.error().detail;
  // Comparing whole maps also proves what is absent: app-b, whose rules are disabled or scoped,
  // and "nobody", which is no registry item.
  EXPECT_EQ(effects->app, (std::unordered_map<std::string, std::string>{{"app-a", "block"}}));
  EXPECT_EQ(effects->host, (std::unordered_map<std::string, std::string>{{"host-a", "block"}}));

  // Every row of an app or host carries its effect, however many share it.
  flow("f1", "app-a", "host-b", "host_signal", kNow);
  flow("f2", "app-b", "host-a", "host_signal", kNow - 1);
  flow("f3", "app-a", "host-a", "host_signal", kNow - 2);
  flow("f4", "app-b", "host-b", "host_signal", kNow - 3);
  auto rows = reads().query_live_joined_rows();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  using Policies = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The four flows cover each combination: app only, host only, both and neither. An item without
  // an effect stays empty and gets no default word.
  const Policies expected[] = {
      {"block", std::nullopt}, {std::nullopt, "block"}, {"block", "block"}, {std::nullopt, std::nullopt}};
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(Policies((*rows)[i].app_policy, (*rows)[i].host_policy), expected[i]) << i;
    // Applying the effects again to a single row that already carries them must change nothing, so
    // the result depends neither on the other rows nor on how often the step runs.
    views::LiveJoinedRow alone = (*rows)[i];
    std::vector<views::LiveJoinedRow> one{alone};
    views::apply_live_policy_effects(one, *effects);
    EXPECT_EQ(one.front(), (*rows)[i]);
  }
}

// A trail end that is no integer fails the window through a flow of its
// group's app, and only through one: flows of apps without recent trails
// read no end at all.
TEST_F(LiveRowsTest, ARefusedTrailEndFailsTheWindowThroughAFlowOfItsApp) {
  // Both flows share the host and have no chat; they differ in the app. The bad end belongs to
  // app-b, so it can reach the window through f2 alone.
  flow("f1", "app-a", "host-a", "full_extraction_signal", kNow - 10);
  flow("f2", "app-b", "host-a", "full_extraction_signal", kNow - 5);
  sql("INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at) VALUES ('t1', NULL, "
      "(SELECT id FROM registries WHERE kind = 'app' AND key = 'app-b'), "
      "(SELECT id FROM registries WHERE kind = 'host' AND key = 'host-a'), 0, 'soon')");
  auto refused = reads().query_live_joined_rows();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "column latest_audit_end_ms: expected INTEGER, found TEXT");
  // The trail with the text end stays in the table. Removing the one flow it belongs to is enough
  // for the window to succeed, and f1 reports no end.
  sql("DELETE FROM live_monitoring WHERE external_flow_id = 'f2'");
  auto rows = reads().query_live_joined_rows();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].latest_audit_end_ms, std::nullopt);
}

using AuditListTest = ViewsTest;

TEST_F(AuditListTest, FiltersTrimBoundsAndMissingResults) {
  record(
      {.id = "a1", .app = "chat-app", .ts = kNow - 30, .action = Action::block, .threat = ThreatLevel::high});
  record({.id = "a2", .app = "other", .ts = kNow - 20, .type = AuditType::tool});
  record({.id = "a3", .ts = kNow - 10});
  // An audit without a result must still be listed. Below it passes the "allow" filter and is
  // shown with "allow" and "low".
  sql("UPDATE audits SET result_id = NULL WHERE id = 'a3'");

  // Runs the filter and returns only the audit ids, newest first. With the default limit of 100
  // the three records always fit, so a missing id is the filter's doing.
  const auto ids = [&](const inputs::AuditPageFilters& filters, std::uint64_t limit = 100,
                       std::uint64_t offset = 0) {
    auto rows = reads().query_audit_rows(filters, limit, offset);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.audit_id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"a3", "a2", "a1"}));
  EXPECT_EQ(ids({}, 1, 1), (V{"a2"}));
  // Filter text is trimmed of Unicode spaces too, here an em space, and a filter that is blank
  // after that counts as none. What remains is compared exactly: another case or a trailing
  // percent sign finds nothing, so the value does not act as a LIKE pattern.
  EXPECT_EQ(ids({.app_name = " \tchat-app\xE2\x80\x83"}), (V{"a3", "a1"}));
  EXPECT_EQ(ids({.app_name = "   "}), (V{"a3", "a2", "a1"}));
  EXPECT_EQ(ids({.app_name = "Chat-App"}), V{});
  EXPECT_EQ(ids({.app_name = "chat-app%"}), V{});
  EXPECT_EQ(ids({.audit_type = "tool"}), (V{"a2"}));
  EXPECT_EQ(ids({.decision = "allow"}), (V{"a3", "a2"}));
  EXPECT_EQ(ids({.decision = "block"}), (V{"a1"}));
  // The lower bound is inclusive and the upper one exclusive. a2 sits exactly at kNow - 20: it is
  // found when that is the start and not when it is the end, so adjoining ranges count no audit
  // twice.
  EXPECT_EQ(ids({.from_timestamp_ms = kNow - 20}), (V{"a3", "a2"}));
  EXPECT_EQ(ids({.to_timestamp_ms = kNow - 20}), (V{"a1"}));
  EXPECT_EQ(ids({.host = "api.example.com", .from_timestamp_ms = kNow - 30, .to_timestamp_ms = kNow - 10}),
            (V{"a2", "a1"}));

  auto recent = reads().list_recent_audits(2);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 2u);
  // The label is "14:04" although kNow is shown as 14:05 elsewhere: 10 ms earlier still falls in
  // the minute before, and labels cut off the seconds without rounding.
  EXPECT_EQ((*recent)[0],
            (views::RecentAuditItemView{"a3", "a3", "Request via chat-app to api.example.com", "request",
                                        "allow", "low", kNow - 10, "14:04", "chat-app", "api.example.com"}));
  EXPECT_EQ((*recent)[1].title, "Tool via other to api.example.com");
}

// "new" has output but no input, so its title is the output. "old" lies exactly one day back, so
// its label has the same clock time but carries the date.
TEST_F(AuditListTest, RecentAuditsTitlesAndDayLabels) {
  EXPECT_TRUE(reads().list_recent_audits(3)->empty());
  record({.id = "old", .ts = kNow - kDay, .input = "  hello\nworld  "});
  record({.id = "new", .ts = kNow, .action = Action::block, .threat = ThreatLevel::medium, .output = "out"});
  auto recent = reads().list_recent_audits(3);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].title, "out");
  EXPECT_EQ((*recent)[0].decision, "block");
  EXPECT_EQ((*recent)[0].risk_level, "medium");
  EXPECT_EQ((*recent)[0].time_label, "14:05");
  EXPECT_EQ((*recent)[1].title, "hello world");
  EXPECT_EQ((*recent)[1].time_label, "06.03. 14:05");
}

using ProtectionTest = ViewsTest;

TEST_F(ProtectionTest, DetectionModeAndBlocksSinceMidnight) {
  struct Case {
    std::optional<std::string> mode_json;  // none: no row
    int blocked_audits;
    int blocking_actions;
    std::string expected;
  };
  // "danger" needs the monitor mode and more than five blocks, with audits and policy actions
  // added together: 3 + 2 is still "monitoring", 3 + 3 is "danger". The value must be the JSON
  // string "monitor" in exactly that case. Another case, a number, bare text or an array leaves
  // "protecting", even with nine blocks.
  const Case cases[] = {
      {std::nullopt, 9, 0, "protecting"},   {R"("protect")", 9, 0, "protecting"},
      {R"("monitor")", 3, 2, "monitoring"}, {R"("monitor")", 3, 3, "danger"},
      {R"("Monitor")", 9, 0, "protecting"}, {"7", 9, 0, "protecting"},
      {"monitor", 9, 0, "protecting"},      {R"(["monitor"])", 9, 0, "protecting"},
  };
  // The cleanup in the loop does not delete audit_trails or audit_results, so ids go on counting
  // from case to case and never meet an old row.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_json.value_or("<none>") + " " + c.expected);
    // Feedback, metrics and content go before the audits they belong to, as foreign keys demand.
    // The setting goes too, so a case without a mode really runs with no row.
    sql("DELETE FROM feedback; DELETE FROM metrics; DELETE FROM audit_content; DELETE FROM audits; "
        "DELETE FROM policy_action_history; DELETE FROM settings WHERE key = 'detection_mode'");
    if (c.mode_json) setting("detection_mode", *c.mode_json);
    for (int i = 0; i < c.blocked_audits; ++i) {
      // The first block falls exactly on midnight, which the count includes.
      record({.id = "b" + std::to_string(++serial), .ts = kMidnight + i, .action = Action::block});
    }
    for (int i = 0; i < c.blocking_actions; ++i)
      policy_action("p" + std::to_string(++serial), "block", kMidnight);
    // Never counted: before midnight, allowed, without result, other decisions.
    record({.id = "x" + std::to_string(++serial), .ts = kMidnight - 1, .action = Action::block});
    record({.id = "x" + std::to_string(++serial), .ts = kNow, .action = Action::allow});
    policy_action("x" + std::to_string(++serial), "allow", kNow);
    policy_action("x" + std::to_string(++serial), "block", kMidnight - 1);
    auto status = reads().query_protection_status();
    ASSERT_TRUE(status.has_value()) << status.error().detail;
    EXPECT_EQ(status->status, c.expected);
    EXPECT_TRUE(status->is_active);
    // The combined count must equal the planted blocks exactly. The status alone would hide a
    // small error, since it changes only at the step from five to six.
    EXPECT_EQ(*reads().count_blocked_total_since(kMidnight), c.blocked_audits + c.blocking_actions);
  }
}

TEST_F(ProtectionTest, CountsBetweenBoundsAndAverageLatency) {
  record({.id = "a", .ts = 100, .action = Action::block});
  record({.id = "b", .ts = 200, .action = Action::block});
  policy_action("p", "block", 200);
  // Both counters use half-open ranges: the audit at 200 is outside 100..200, and the policy
  // action at 200 is counted only once the range runs to 201.
  EXPECT_EQ(*reads().count_blocked_audits_between(100, 200), 1);
  EXPECT_EQ(*reads().count_blocked_policy_actions_between(100, 200), 0);
  EXPECT_EQ(*reads().count_blocked_policy_actions_between(200, 201), 1);
  // With no events there is nothing to average, and the result is 0.0 rather than an error or an
  // empty value.
  EXPECT_EQ(*reads().average_live_latency_since(0), 0.0);
  const std::string live = flow("f", "app", "host", "host_signal", kNow);
  sql("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
      "VALUES "
      "('e1', '" +
      live + "', 'detection', 's', 10, '{}', 10.0), ('e2', '" + live +
      "', 'detection', 's', 20, '{}', 20.5), ('e3', '" + live + "', 'detection', 's', 30, '{}', NULL)");
  // An event without latency counts neither in the sum nor in the number: (10.0 + 20.5) / 2 is
  // 15.25, though three events match. From 30 on only that event is left, and the average is 0.0
  // again.
  EXPECT_DOUBLE_EQ(*reads().average_live_latency_since(10), 15.25);
  EXPECT_DOUBLE_EQ(*reads().average_live_latency_since(20), 20.5);
  EXPECT_EQ(*reads().average_live_latency_since(30), 0.0);
}

// Each task on a thread of its own, as the desktop's blocking pool runs them.
class ThreadReads final : public views::ParallelReads {
 public:
  // Returns only after every task has finished, so a caller may read the results the tasks wrote
  // as soon as the call is over. The joins are also required by the language: destroying a thread
  // that is still joinable ends the program.
  void run_all(std::span<const std::function<void()>> tasks) const override {
    std::vector<std::thread> threads;
    for (const auto& task : tasks) threads.emplace_back(task);
    for (std::thread& thread : threads) thread.join();
  }
};

// The average is read in parts of the events' span: every event counts once,
// at the parts' bounds, at the span's ends and at the largest timestamp, as
// SQLite's own AVG over the same rows has it.
TEST_F(ProtectionTest, AverageLatencyInPartsEqualsOneAverage) {
  const std::string live = flow("f", "app", "host", "host_signal", kNow);
  std::string values;
  const auto event = [&](std::int64_t ts, std::string_view latency) {
    // The id combines the timestamp with the current length of the text, so the two events at 1026
    // get different ids. Doubled braces are fmt's way of writing a literal pair.
    values += fmt::format("{}('e{}-{}', '{}', 'detection', 's', {}, '{{}}', {})", values.empty() ? "" : ", ",
                          ts, values.size(), live, ts, latency);
  };
  // 1000..1100 every 5 ms, with the parts' bounds among them; one NULL.
  for (std::int64_t ts = 1000; ts <= 1100; ts += 5) event(ts, std::to_string(ts % 97) + ".25");
  event(1026, "NULL");
  event(1026, "7");
  sql("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
      "VALUES " +
      values);
  const ThreadReads threads;
  // Compares SQLite's own average with the fixture's read model and with one that runs its tasks
  // on threads, both over the same store.
  const auto check = [&](std::int64_t since) {
    auto expected = query_one_pooled<std::optional<double>>(
        store(), "SELECT AVG(latency_ms) AS a FROM live_events WHERE timestamp >= ?1",
        [](const Row& row) { return row.optional_real("a"); }, since);
    ASSERT_TRUE(expected.has_value() && expected->has_value());
    const double want = expected->value().value_or(0.0);
    // Sums taken in parts may round differently from one running sum, so a tiny tolerance is
    // allowed instead of demanding equal bits.
    EXPECT_NEAR(*reads().average_live_latency_since(since), want, 1e-9) << since;
    const ReadModel parallel(store(), {.clock = &clock_, .parallel = &threads});
    EXPECT_NEAR(*parallel.average_live_latency_since(since), want, 1e-9) << since;
  };
  // The starts lie on events, just after them and between them. 1026 includes the NULL and the 7,
  // 1027 leaves both out, and 1100 keeps the last event alone.
  for (const std::int64_t since : {0, 1000, 1001, 1026, 1027, 1050, 1099, 1100}) check(since);
  // Events at the smallest and the largest timestamps count too.
  sql("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
      "VALUES "
      "('e-min', '" +
      live +
      "', 'detection', 's', -9223372036854775807 - 1, '{}', 3.5), "
      "('e-max', '" +
      live + "', 'detection', 's', 9223372036854775807, '{}', 1000.5)");
  // The distance between these two timestamps does not fit in a signed 64-bit integer, so a
  // division of the span into parts must not overflow. The smallest one is written as a
  // subtraction because SQLite reads 9223372036854775808 as a real. Starting at the largest value
  // leaves only the event with 1000.5.
  for (const std::int64_t since : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0},
                                   std::int64_t{1050}, std::numeric_limits<std::int64_t>::max()}) {
    check(since);
  }
}

// Known states are matched by their exact lower-case word. "Danger" with a capital is not known,
// so it gets the "inactive" look and keeps the label it came with.
TEST(CurrentStatusCard, KnownStatesOthersAndRuntimeCorrection) {
  using views::CurrentStatusValue;
  EXPECT_EQ(views::current_status_value(views::monitoring_status()),
            (CurrentStatusValue{"Monitoring", "monitoring", "Monitoring"}));
  EXPECT_EQ(views::current_status_value(views::protecting_status()),
            (CurrentStatusValue{"Protecting", "active", "Protecting"}));
  EXPECT_EQ(views::current_status_value(views::danger_status()),
            (CurrentStatusValue{"Danger", "blocked", "Danger"}));
  EXPECT_EQ(views::current_status_value({"Danger", true, "Odd"}),
            (CurrentStatusValue{"Odd", "inactive", "Odd"}));

  auto status = views::protecting_status();
  // A running runtime leaves the status as it is. A stopped one replaces it, whatever it said,
  // with an inactive "danger".
  views::apply_runtime_protection_status(true, status);
  EXPECT_EQ(status, views::protecting_status());
  views::apply_runtime_protection_status(false, status);
  EXPECT_EQ(status, (views::ProtectionStatusView{"danger", false, "Danger"}));

  std::vector<views::KpiCardView> cards = {
      {"a", "A", "1", std::nullopt, "monitoring", std::nullopt, std::nullopt},
      {"b", "B", "1", std::nullopt, "blocked", std::nullopt, std::nullopt},
      {"c", "C", "1", std::nullopt, "Monitoring", std::nullopt, std::nullopt}};
  // Only cards whose status is exactly "monitoring" are touched. With the runtime stopped, the
  // first becomes "inactive" with a label to match, while the blocked card and the capitalized one
  // keep their values.
  views::sync_monitoring_kpi_statuses(false, cards);
  EXPECT_EQ(cards[0].status, "inactive");
  EXPECT_EQ(cards[0].status_label, "Inactive");
  EXPECT_EQ(cards[1].status_label, std::nullopt);
  EXPECT_EQ(cards[2].status, "Monitoring");
  // The status is set back by hand because the sync does not find a card that is already
  // "inactive". The label still reads "Inactive" at this point, so the check proves that the sync
  // rewrites it.
  cards[0].status = "monitoring";
  views::sync_monitoring_kpi_statuses(true, cards);
  EXPECT_EQ(cards[0].status_label, "Monitoring");
}

}  // namespace
}  // namespace taviscor::store::testing

namespace taviscor::store::testing {
namespace {

using AuditTotalsTest = ViewsTest;

// The per (app, host) totals equal a count over the audits themselves after
// every kind of change, in any order of arrival.
TEST_F(AuditTotalsTest, TotalsFollowEveryChange) {
  // Pairs at zero are left out: a pair whose last audit has gone may keep its row, whereas the
  // count over the audits has no group for it.
  const auto totals = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(**connection,
                      "SELECT app_id, host_id, total, blocked FROM audit_pair_totals WHERE total > 0 "
                      "ORDER BY 1, 2");
  };
  // The inner join drops audits whose trail is missing, so these belong to no pair. The left join
  // keeps audits without a result: they count in the total and not as blocked.
  const auto truth = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(
        **connection,
        "SELECT t.app_id, t.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0) FROM audits a "
        "JOIN audit_trails t ON t.id = a.trail_id LEFT JOIN audit_results r ON r.id = a.result_id "
        "GROUP BY 1, 2 ORDER BY 1, 2");
  };
  const auto time_totals = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(**connection,
                      "SELECT bucket, total, blocked FROM audit_time_totals WHERE total > 0 ORDER BY 1");
  };
  // Buckets are 900'000 ms wide and round down. SQLite's division rounds toward zero, so negative
  // times need the second branch: -1 gives 0 / 900000 - 1 = -1 and -900001 gives -2. No trail is
  // joined here, so an audit without one still counts.
  const auto time_truth = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(
        **connection,
        "SELECT CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END, "
        "COUNT(*), COALESCE(SUM(r.action = 'block'), 0) FROM audits a "
        "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1 ORDER BY 1");
  };
  // The per filter totals: per (app, host, type, decision) and per (type,
  // decision), an audit without result counting as "allow".
  const auto facets = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    // Rows are filtered by != 0 here and not by > 0, so a counter that fell below zero would show
    // up as a difference.
    return query_rows(**connection,
                      "SELECT app_id, host_id, audit_type, decision, total FROM audit_facet_totals "
                      "WHERE total != 0 ORDER BY 1, 2, 3, 4");
  };
  const auto facet_truth = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(
        **connection,
        "SELECT t.app_id, t.host_id, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*) "
        "FROM audits a JOIN audit_trails t ON t.id = a.trail_id "
        "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4");
  };
  const auto kinds = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(
        **connection,
        "SELECT audit_type, decision, total FROM audit_kind_totals WHERE total != 0 ORDER BY 1, 2");
  };
  const auto kind_truth = [&] {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    return query_rows(**connection,
                      "SELECT a.audit_type, COALESCE(r.action, 'allow'), COUNT(*) FROM audits a "
                      "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1, 2 ORDER BY 1, 2");
  };
  // a1 and a2 share trail t1, while a3 has a trail under its own id. That makes two pairs, and two
  // kinds: two blocked requests and one allowed.
  record({.id = "a1", .app = "app-1", .host = "host-1", .action = Action::block, .trail = "t1"});
  record({.id = "a2", .app = "app-1", .host = "host-1", .trail = "t1"});
  record({.id = "a3", .app = "app-2", .host = "host-1", .action = Action::block});
  EXPECT_EQ(totals(), truth());
  EXPECT_EQ(totals().size(), 2u);
  EXPECT_EQ(facets(), facet_truth());
  EXPECT_EQ(kinds(), kind_truth());
  EXPECT_EQ(kinds().size(), 2u);
  // The steps build on each other, so their order matters. a9 arrives before its result and its
  // trail: it counts by time and kind at once, but belongs to a pair only when t9 appears. Later
  // a2 and a3 point to 'r8' before it exists, and renaming 'r7' gives both a decision in one
  // statement. The last step renames the trail they share, which takes both out of the pairs while
  // time and kind still count them.
  const char* steps[] = {
      "UPDATE audit_results SET action = 'allow' WHERE id = (SELECT result_id FROM audits WHERE id = 'a1')",
      "UPDATE audit_results SET action = 'block' WHERE id = (SELECT result_id FROM audits WHERE id = 'a2')",
      "UPDATE audits SET result_id = NULL WHERE id = 'a3'",
      "UPDATE audits SET trail_id = 'a3' WHERE id = 'a2'",
      "DELETE FROM feedback; DELETE FROM metrics; DELETE FROM audit_content WHERE audit_id = 'a1'; "
      "DELETE FROM audits WHERE id = 'a1'",
      // Arrival out of order, as a file written without foreign keys allows.
      "PRAGMA foreign_keys = OFF; INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts) "
      "VALUES ('a9', 't9', 'request', 'r9', 1); INSERT INTO audit_results (id, action, threat_level, "
      "created_at) "
      "VALUES ('r9', 'block', 'low', 1); INSERT INTO audit_trails (id, app_id, host_id, created_at) "
      "SELECT 't9', app_id, host_id, 1 FROM audit_trails WHERE id = 't1'; PRAGMA foreign_keys = ON",
      "PRAGMA foreign_keys = OFF; UPDATE audit_trails SET host_id = (SELECT host_id FROM audit_trails WHERE "
      "id = 'a3') "
      "WHERE id = 't9'; DELETE FROM audit_results WHERE id = 'r9'; PRAGMA foreign_keys = ON",
      "PRAGMA foreign_keys = OFF; DELETE FROM audit_trails WHERE id = 't1'; PRAGMA foreign_keys = ON",
      "UPDATE audits SET start_ts = -1 WHERE id = 'a2'",
      "UPDATE audits SET start_ts = 900000 WHERE id = 'a3'",
      "UPDATE audits SET audit_type = 'tool' WHERE id = 'a2'",
      "UPDATE audit_results SET action = 'hold' WHERE id = (SELECT result_id FROM audits WHERE id = 'a2')",
      // A result that takes another's id, and audits of one result.
      "PRAGMA foreign_keys = OFF; UPDATE audits SET result_id = 'r8' WHERE id IN ('a2', 'a3'); "
      "INSERT INTO audit_results (id, action, threat_level, created_at) VALUES ('r7', 'translate', 'low', "
      "1); "
      "UPDATE audit_results SET id = 'r8' WHERE id = 'r7'; PRAGMA foreign_keys = ON",
      "PRAGMA foreign_keys = OFF; UPDATE audit_trails SET id = 't1' WHERE id = 'a3'; PRAGMA foreign_keys = "
      "ON",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    sql(step);
    // The expected side is computed afresh from the audits after each step, so a new step needs no
    // numbers of its own. The trace names the step that broke a total.
    EXPECT_EQ(totals(), truth());
    EXPECT_EQ(time_totals(), time_truth());
    EXPECT_EQ(facets(), facet_truth());
    EXPECT_EQ(kinds(), kind_truth());
  }
}

}  // namespace
}  // namespace taviscor::store::testing

namespace taviscor::store::testing {
namespace {

using BlockedCountTest = ViewsTest;

// Counts over any range agree with a count over the audits, whether the
// range's ends fall inside a quarter hour, on its edge or within one.
TEST_F(BlockedCountTest, RangesOfEveryShapeAgreeWithTheAudits) {
  const std::int64_t q = 900'000;
  const std::int64_t base = kMidnight;
  // The times sit on both sides of quarter-hour edges, also below zero: -q - 1 and -5 fall in
  // different negative quarters, which rounding toward zero would misplace.
  const std::int64_t starts[] = {base - 1,         base,   base + 1, base + q - 1, base + q,
                                 base + 3 * q + 7, -q - 1, -5};
  int serial = 0;
  for (const std::int64_t ts : starts) {
    record({.id = "b" + std::to_string(++serial), .ts = ts, .action = Action::block});
    // Each time also gets an audit that is not blocked, so a count that took in all audits would
    // come out twice as high.
    record({.id = "a" + std::to_string(++serial), .ts = ts});
  }
  const std::int64_t bounds[] = {std::numeric_limits<std::int64_t>::min(),
                                 -q - 1,
                                 -5,
                                 0,
                                 base - 1,
                                 base,
                                 base + 1,
                                 base + q,
                                 base + 3 * q + 8,
                                 std::numeric_limits<std::int64_t>::max()};
  // Every bound is paired with every other, so equal and reversed ends occur too and must count 0.
  // The extreme values check that finding the quarters at the ends does not overflow.
  for (const std::int64_t from : bounds) {
    for (const std::int64_t to : bounds) {
      std::int64_t expected = 0;
      // The plain comparison is the reference: start included, end excluded. From base to base + q
      // it finds base, base + 1 and base + q - 1, which is 3; the audit at base + q belongs to the
      // next range.
      for (const std::int64_t ts : starts) expected += (ts >= from && ts < to) ? 1 : 0;
      auto counted = reads().count_blocked_audits_between(from, to);
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(*counted, expected) << from << ".." << to;
    }
  }
}

}  // namespace
}  // namespace taviscor::store::testing

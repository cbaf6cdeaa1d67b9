// Writes the answer of every read-model query and page view on one store
// file, one line each ("<name> <json>"), at a fixed wall clock, so that the
// answers of two builds of the read side can be compared line by line on the
// same generated store (bench/compare-views).
//
//   views_dump <store file> <now in Unix ms>
//
// The page commands that prune live data first (tray, dashboard, live
// monitoring) are dumped as the commands run them: prune, then read. Only
// the store's public read API is used, so the program builds on older
// trees of the read side as it is.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/clock.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/store/views/pages.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace {

using namespace taviscor::store;
using nlohmann::ordered_json;

// Reports to stderr, so stdout holds nothing but answer lines, and ends the process with status 1.
// A dump that stops early is therefore a failed run, not a short answer. std::exit skips the
// destructors of main's locals but still flushes what line() has printed. [[noreturn]] is what
// lets must() go on to read the value after its check.
[[noreturn]] void fail(const std::string& what, const StoreError& error) {
  std::fprintf(stderr, "views_dump: %s failed: %s\n", what.c_str(), error.detail.c_str());
  std::exit(1);
}

// Takes the result by value and moves the answer out, so callers can pass a call's result directly
// and own what comes back. The dereference is reached only with a value, because fail() does not
// return.
template <typename T>
T must(Result<T> result, const std::string& what) {
  if (!result) fail(what, result.error());
  return std::move(*result);
}

// Overload for calls that yield no value, such as migrate and prune. Being no template, it is
// preferred over the one above for a Result<void>.
void must(Result<void> result, const std::string& what) {
  if (!result) fail(what, result.error());
}

// Takes JSON that is already text and prints it unchanged. The line-by-line format depends on
// neither argument holding a raw newline, which is why the names below are built from compact
// JSON, where a newline or tab inside a string is escaped.
void line(const std::string& name, const std::string& json) {
  std::printf("%s %s\n", name.c_str(), json.c_str());
}
// Compact output (indent -1) keeps the answer on one line. The replace handler writes U+FFFD for
// invalid UTF-8, where the default would throw and end the dump. The text then goes to the string
// overload above, so this is no recursion.
void line(const std::string& name, const ordered_json& json) {
  line(name, json.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// An absent value becomes null and its key stays in the object, so the output tells "not set" from
// an empty string or a zero.
template <typename T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the keys are printed in the order written here.
// Reordering, adding or renaming one changes each line made from a live row, and two dumps compare
// well only if both were built with the same list.
ordered_json live_row_json(const views::LiveJoinedRow& row) {
  return ordered_json{{"live_id", row.live_id},
                      {"trail_id", optional_json(row.trail_id)},
                      {"chat_id", optional_json(row.chat_id)},
                      {"app_id", row.app_id},
                      {"app_name", row.app_name},
                      {"process_id", optional_json(row.process_id)},
                      {"host_id", row.host_id},
                      {"host", row.host},
                      {"host_name", optional_json(row.host_name)},
                      {"status", row.status},
                      {"phase", row.phase},
                      {"current_signal", row.current_signal},
                      {"risk_score", optional_json(row.risk_score)},
                      {"updated_at", row.updated_at},
                      {"latest_audit_end_ms", optional_json(row.latest_audit_end_ms)},
                      {"app_policy", optional_json(row.app_policy)},
                      {"host_policy", optional_json(row.host_policy)}};
}

ordered_json live_rows_json(const std::vector<views::LiveJoinedRow>& rows) {
  // Starts as an array so that no rows give [] and not null, which is what a default-made value
  // would print.
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(live_row_json(row));
  return out;
}

// Copying into std::map sorts the entries by key, so the line does not depend on the order in
// which the source containers iterate.
ordered_json effects_json(const views::PolicyEffects& effects) {
  const std::map<std::string, std::string> app(effects.app.begin(), effects.app.end());
  const std::map<std::string, std::string> host(effects.host.begin(), effects.host.end());
  return ordered_json{{"app", app}, {"host", host}};
}

// Names a filter set by the fields that are set, in a fixed order: app "App 1" with decision
// "block" gives {"app_name":"App 1","decision":"block"}, and no filter gives {}. The text serves
// three uses below: part of the line name, key of the deep set, and JSON parsed back for the
// audits page names. A new filter field must be added here, or two different filters would share a
// name.
std::string filters_name(const inputs::AuditPageFilters& f) {
  ordered_json out = ordered_json::object();
  if (f.app_name) out["app_name"] = *f.app_name;
  if (f.host) out["host"] = *f.host;
  if (f.audit_type) out["audit_type"] = *f.audit_type;
  if (f.decision) out["decision"] = *f.decision;
  if (f.from_timestamp_ms) out["from"] = *f.from_timestamp_ms;
  if (f.to_timestamp_ms) out["to"] = *f.to_timestamp_ms;
  return out.dump();
}

}  // namespace

// Exits with 2 for wrong usage, 1 from fail() and 0 when each call succeeded. The order of the
// sections matters: the live rows and audit ids read early become the arguments of later calls, so
// they come from the store being dumped.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: views_dump <store file> <now in Unix ms>\n");
    return 2;
  }
  const std::int64_t now = std::strtoll(argv[2], nullptr, 10);
  // The clock is never advanced, so each read in the run sees the same now, and two runs with the
  // same argument agree on it. The read model gets a pointer to it, so it is declared first and
  // outlives the model.
  taviscor::platform::ManualClock clock{taviscor::platform::TimePoint(std::chrono::milliseconds(now))};
  auto store = must(TaviscorStore::connect(std::string("sqlite:") + argv[1]), "connect");
  must(store.migrate(), "migrate");
  const views::ReadModel reads(store, {.clock = &clock});
  const views::FixedProxyRuntime running(true, true);
  const views::FixedProxyRuntime stopped(false, false);
  // Taken from the read model, so the ranges below start at the same day boundary the model itself
  // uses.
  const std::int64_t today = reads.today_start_ms();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // 24 * 60 * 60 * 1000 ms. Multiples of it subtract elapsed time, not calendar days.
  constexpr std::int64_t kDay = 86'400'000;

  // The live views first, each as its command runs it: the first prune
  // happens here, so every later read sees the pruned store in both builds.
  line("view_tray_window_running", views::to_json(must(reads.get_tray_window_view(running), "tray")));
  line("view_tray_window_stopped", views::to_json(must(reads.get_tray_window_view(stopped), "tray")));
  // The dashboard is read after a separate prune, unlike the tray lines above, which call the view
  // alone.
  must(reads.prune_live_data(), "prune");
  line("view_dashboard_page", views::to_json(must(reads.get_dashboard_page_view(), "dashboard")));

  // Kept for the rest of the live section: it supplies the ids looked up one by one, the input of
  // the KPIs and the ids selected or previewed in the page cases.
  const auto rows = must(reads.query_live_joined_rows(), "live rows");
  line("query_live_joined_rows", live_rows_json(rows));
  line("query_active_policy_effects", effects_json(must(reads.query_active_policy_effects(), "effects")));
  // Writes only whether a row was found, since an unknown id is expected to give an empty optional
  // and not an error.
  line("query_live_joined_row_missing",
       ordered_json(must(reads.query_live_joined_row("missing"), "live row").has_value()));
  // First, middle and last row: 7 rows give 0, 3 and 6, while a single row gives 0 three times and
  // repeats its lines. With no rows, size() - 1 wraps to the largest size_t, so the break must
  // come before the index is used.
  for (const std::size_t at : {std::size_t{0}, rows.size() / 2, rows.size() - 1}) {
    if (rows.empty()) break;
    const auto& id = rows[at].live_id;
    auto one = must(reads.query_live_joined_row(id), "live row");
    line("query_live_joined_row " + id, one ? live_row_json(*one) : ordered_json(nullptr));
    auto detail = must(reads.get_live_monitor_detail_view(id), "live detail");
    line("get_live_monitor_detail_view " + id, detail ? views::to_json(*detail) : std::string("null"));
  }
  line("build_live_monitoring_kpis",
       views::to_json(must(reads.build_live_monitoring_kpis(rows), "live kpis")));

  // The cases below fill this by position, so the member order must match their braces. An empty
  // {} leaves an optional unset, while std::string("") sets it to an empty text; both are tried
  // for the selection.
  struct LivePage {
    std::optional<std::string> selected, preview_type, preview_id;
    inputs::LiveMonitoringPageFilters filters;
    std::uint64_t page, page_size;
  };
  // Besides ordinary pages, the cases cover a page size of 0, an empty signal filter, and a page
  // far past the end: 1u << 30 times 100 rows is 107,374,182,400, which does not fit in 32 bits.
  std::vector<LivePage> live_pages = {
      {{}, {}, {}, {}, 0, 10},
      {{}, {}, {}, {}, 0, 20},
      {{}, {}, {}, {}, 5, 10},
      {{}, {}, {}, {}, 1u << 30, 100},
      {{}, {}, {}, {}, 0, 0},
      {{}, {}, {}, {.status = "done"}, 3, 10},
      {{}, {}, {}, {.status = "extracted"}, 0, 10},
      {{}, {}, {}, {.status = "ai_detected"}, 0, 10},
      {{}, {}, {}, {.status = "detecting"}, 0, 10},
      {{}, {}, {}, {.signal = "full_extraction_signal"}, 2, 10},
      {{}, {}, {}, {.signal = "policy_action_signal", .status = "done"}, 0, 10},
      {{}, {}, {}, {.signal = ""}, 0, 10},
      {std::string("missing"), {}, {}, {}, 0, 10},
      {std::string(""), {}, {}, {}, 0, 10},
  };
  // Index 25 needs at least 26 rows. It lies beyond the first 10 or 20 rows, so these cases select
  // or preview something other than the top of the list. A smaller store leaves out all five
  // lines. "App" beside "app" shows how the preview type's letter case is treated.
  if (rows.size() > 25) {
    live_pages.push_back({rows[25].live_id, {}, {}, {}, 0, 10});
    live_pages.push_back({rows[25].live_id, {}, {}, {.status = "nothing"}, 1, 10});
    live_pages.push_back({{}, std::string("host"), rows[25].host_id, {}, 0, 10});
    live_pages.push_back({{}, std::string("app"), rows[25].app_id, {}, 0, 10});
    live_pages.push_back({{}, std::string("App"), rows[25].app_id, {}, 0, 10});
  }
  for (const LivePage& p : live_pages) {
    must(reads.prune_live_data(), "prune");
    // Unset fields are written as null here, unlike in filters_name, so an unset selection and an
    // empty one get different line names.
    const ordered_json name{{"selected", optional_json(p.selected)},
                            {"type", optional_json(p.preview_type)},
                            {"preview", optional_json(p.preview_id)},
                            {"signal", optional_json(p.filters.signal)},
                            {"status", optional_json(p.filters.status)},
                            {"page", p.page},
                            {"page_size", p.page_size}};
    line("view_live_monitoring_page " + name.dump(),
         views::to_json(must(reads.get_live_monitoring_page_view(p.selected, p.preview_type, p.preview_id,
                                                                 p.filters, p.page, p.page_size),
                             "live page")));
  }

  // Audit lists and counts.
  const std::vector<inputs::AuditPageFilters> filters = {
      {},
      {.app_name = "App 3"},
      {.app_name = "  App 3\t"},
      {.app_name = "app 3"},
      {.app_name = "   "},
      {.host = "host7.example.com"},
      {.app_name = "App 0", .host = "host7.example.com"},
      {.audit_type = "tool"},
      {.audit_type = "request"},
      {.decision = "block"},
      {.decision = "allow"},
      {.decision = "hold"},
      {.decision = "nothing"},
      {.app_name = "App 1", .decision = "block"},
      {.app_name = "App 1", .audit_type = "mcp", .decision = "allow"},
      {.from_timestamp_ms = today},
      {.from_timestamp_ms = today - 7 * kDay, .to_timestamp_ms = today - 6 * kDay},
      {.to_timestamp_ms = now - 80 * kDay},
      {.decision = "block", .from_timestamp_ms = today - kDay},
      {.app_name = "App 2", .from_timestamp_ms = today - 30 * kDay, .to_timestamp_ms = today - 29 * kDay + 1},
      {.app_name = "No such app"},
  };
  // Matched by exact name, so "  App 3\t" is not deep even if it should select the same rows as
  // "App 3".
  const std::set<std::string> deep = {
      filters_name({}), filters_name({.app_name = "App 3"}), filters_name({.audit_type = "tool"}),
      filters_name({.decision = "block"}), filters_name({.from_timestamp_ms = today})};
  for (const auto& f : filters) {
    const std::string name = filters_name(f);
    const std::uint64_t count = must(reads.count_audit_rows(f), "count " + name);
    line("count_audit_rows " + name, ordered_json(count));
    // 10'000 is tried for short lists too, where it asks for rows past the end.
    std::vector<std::uint64_t> offsets = {0, 20, 10'000};
    // Deep pages of a few lists only: an older build walks every audit.
    if (deep.contains(name)) {
      // The guards keep the unsigned subtractions from wrapping. A count of 5,000 adds 4,999 (the
      // last row), 4,980 (the last full 20), 2,507 (an unaligned middle) and 5,005 (past the end);
      // a count of 0 adds just 5.
      if (count > 0) offsets.push_back(count - 1);
      if (count > 20) offsets.push_back(count - 20);
      if (count > 1000) offsets.push_back(count / 2 + 7);
      offsets.push_back(count + 5);
    }
    for (const std::uint64_t offset : offsets) {
      const auto page = must(reads.query_audit_rows(f, 20, offset), "rows " + name);
      line("query_audit_rows " + name + " 20 " + std::to_string(offset), views::to_json(page));
    }
  }
  line("list_recent_audits_3", views::to_json(must(reads.list_recent_audits(3), "recent")));
  line("list_recent_audits_5", views::to_json(must(reads.list_recent_audits(5), "recent")));
  line("query_protection_status", views::to_json(must(reads.query_protection_status(), "status")));
  // The pairs are from and to: today onwards, the day before, bounds off any day boundary (123'457
  // and 99 ms), the whole int64 range, a zero-width range, and one that starts a day ahead of the
  // clock.
  const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
      {today, kMax},
      {today - kDay, today},
      {now - 10 * kDay - 123'457, now - 3 * kDay + 99},
      {std::numeric_limits<std::int64_t>::min(), kMax},
      {now, now},
      {now + kDay, kMax}};
  for (const auto& [from, to] : ranges) {
    const std::string range = std::to_string(from) + " " + std::to_string(to);
    line("count_blocked_audits_between " + range,
         ordered_json(must(reads.count_blocked_audits_between(from, to), "blocked")));
    line("count_blocked_policy_actions_between " + range,
         ordered_json(must(reads.count_blocked_policy_actions_between(from, to), "actions")));
    line("count_audits_between " + range, ordered_json(must(reads.count_audits_between(from, to), "audits")));
  }
  // today - 6 * kDay spans seven days counting today, 60'000 is the last minute, and 0 reaches
  // back to the Unix epoch.
  for (const std::int64_t since : {today, today - 6 * kDay, now - 60'000, std::int64_t{0}}) {
    const std::string at = std::to_string(since);
    line("count_blocked_total_since " + at,
         ordered_json(must(reads.count_blocked_total_since(since), "total")));
    line("count_audits_since " + at, ordered_json(must(reads.count_audits_since(since), "audits")));
    line("average_live_latency_since " + at,
         ordered_json(must(reads.average_live_latency_since(since), "latency")));
    line("build_audit_kpis " + at, views::to_json(must(reads.build_audit_kpis(since), "audit kpis")));
  }
  for (const int days : {1, 7, 30}) {
    line("build_history_bars " + std::to_string(days),
         views::to_json(must(reads.build_history_bars(days), "history")));
  }
  for (const char* type : {"app", "host", "tool"}) {
    // The larger limit shows entries and their order that a cut at 6 would hide.
    for (const std::size_t limit : {std::size_t{6}, std::size_t{1000}}) {
      line(std::string("list_top_entity_ratios ") + type + " " + std::to_string(limit),
           views::to_json(must(reads.list_top_entity_ratios(type, limit), "top")));
    }
  }
  line("query_audit_filter_options", views::to_json(must(reads.query_audit_filter_options(), "options")));

  const auto newest = must(reads.query_audit_rows({}, 1, 0), "newest");
  // Row 500,000 is about halfway through a store of a million audits. A store with no more rows
  // than that gives an empty page, and the cases built on this id are then left out.
  const auto middle = must(reads.query_audit_rows({}, 1, 500'000), "middle");
  std::vector<std::string> audit_ids = {"missing", ""};
  if (!newest.empty()) audit_ids.push_back(newest.front().audit_id);
  if (!middle.empty()) audit_ids.push_back(middle.front().audit_id);
  for (const auto& id : audit_ids) {
    auto panel = must(reads.get_audit_detail_panel_view(id), "panel");
    // The empty id leaves two spaces between the name and the JSON.
    line("get_audit_detail_panel_view " + id, panel ? views::to_json(*panel) : std::string("null"));
  }

  // Also filled by position. An unset pagination is a case of its own, distinct from an explicit
  // page 0 of 10.
  struct AuditsPage {
    inputs::AuditPageFilters filters;
    std::optional<std::string> selected;
    std::optional<inputs::ListPaginationInput> pagination;
  };
  // The page numbers run from the start through 4000 to 1u << 30, with and without filters, so
  // both reachable pages and pages past the end are recorded.
  std::vector<AuditsPage> audit_pages = {
      {{}, {}, {}},
      {{}, {}, inputs::ListPaginationInput{0, 10}},
      {{}, {}, inputs::ListPaginationInput{3, 10}},
      {{}, {}, inputs::ListPaginationInput{1000, 10}},
      {{}, {}, inputs::ListPaginationInput{1u << 30, 100}},
      {{}, {}, inputs::ListPaginationInput{0, 0}},
      {{}, std::string(""), inputs::ListPaginationInput{0, 10}},
      {{.app_name = "App 3"}, {}, inputs::ListPaginationInput{2, 20}},
      {{.app_name = "App 3"}, {}, inputs::ListPaginationInput{1u << 30, 10}},
      {{.host = "host7.example.com"}, {}, inputs::ListPaginationInput{1, 10}},
      {{.audit_type = "tool"}, {}, inputs::ListPaginationInput{50, 10}},
      {{.decision = "block"}, {}, inputs::ListPaginationInput{0, 10}},
      {{.decision = "block"}, {}, inputs::ListPaginationInput{1u << 30, 10}},
      {{.decision = "allow"}, {}, inputs::ListPaginationInput{4000, 10}},
      {{.from_timestamp_ms = today}, {}, inputs::ListPaginationInput{0, 10}},
      {{.app_name = "No such app"}, std::string("missing"), inputs::ListPaginationInput{0, 10}},
  };
  // Selects an audit that lies far outside the requested page of 10, so the line shows how a
  // selection off the page is answered.
  if (!middle.empty())
    audit_pages.push_back({{}, middle.front().audit_id, inputs::ListPaginationInput{0, 10}});
  for (const AuditsPage& p : audit_pages) {
    const ordered_json name{
        {"filters", ordered_json::parse(filters_name(p.filters))},
        {"selected", optional_json(p.selected)},
        {"page", p.pagination ? ordered_json(p.pagination->page) : ordered_json(nullptr)},
        {"page_size", p.pagination ? ordered_json(p.pagination->page_size) : ordered_json(nullptr)}};
    line(
        "view_audits_page " + name.dump(),
        views::to_json(must(reads.get_audits_page_view(p.filters, p.selected, p.pagination), "audits page")));
  }
  // Dumped for both runtimes, like the tray window, because the view takes the proxy state as an
  // argument and does not get it from the store alone.
  line("view_settings_page_running", views::to_json(must(reads.get_settings_page_view(running), "settings")));
  line("view_settings_page_stopped", views::to_json(must(reads.get_settings_page_view(stopped), "settings")));
  line("view_policies_page", views::to_json(must(reads.get_policies_page_view(), "policies")));
  return 0;
}

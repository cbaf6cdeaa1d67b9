#include <algorithm>
#include <functional>
#include <unordered_map>

#include "data_service_wiring.hpp"
#include "delivery_wiring.hpp"
#include "enrollment_adapters.hpp"
#include "proxy_control.hpp"
#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/data_service/log_commands.hpp"
#include "taviscor/desktop/data_service/maintenance_commands.hpp"
#include "taviscor/desktop/data_service/settings_commands.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/onboarding.hpp"
#include "taviscor/desktop/pipeline_host/decision_popup.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/policy_control/policy_commands.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/pipeline_adapters.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/repos/settings.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::AppHandle;
using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;
using Answer = DataServiceAnswer;
using Handler = std::function<Answer(const AppServices&, const AppHandle&, const CommandCall&)>;

struct Command {
  CommandRun run;
  Handler handler;
};

Answer not_built(std::string_view name) {
  observability::log_info("[Commands] " + std::string(name) + " is not built yet");
  return std::unexpected(std::string(name) + " is not built yet");
}

// --- the shell's own commands ---------------------------------------------

Answer get_status(const AppServices& services, const AppHandle&, const CommandCall&) {
  const bool running = services.proxy->running->load();
  return proxy::ProxyStatus{.state = running ? "running" : "stopped", .message = std::nullopt}.to_json();
}

Answer is_dev_mode(const AppServices&, const AppHandle&, const CommandCall&) {
  return Json(!observability::build_config("taviscor_desktop").production);
}

Answer get_bootstrap_status(const AppServices& services, const AppHandle& app, const CommandCall&) {
  auto view = resolve_bootstrap_status(app, services);
  if (!view) return std::unexpected(view.error());
  return view->to_json();
}

// Crash reporting for the delivery bootstrap, and the bootstrap itself
// (once per process).
void start_delivery_bootstrap(const AppHandle& app, const AppServices& services) {
  std::shared_ptr<observability::Observability> observability;
  if (auto handle = observability::init_desktop_component_observability("delivery_bootstrap")) {
    observability = std::make_shared<observability::Observability>(std::move(*handle));
  }
  delivery_bridge::spawn_delivery_bootstrap_once(make_delivery_host(app, services), std::move(observability));
}

Answer complete_desktop_onboarding(const AppServices& services, const AppHandle& app, const CommandCall&) {
  auto store = services.store.get();
  if (!store) return std::unexpected(std::string("state not managed: StoreState"));
  const std::int64_t now = platform::unix_millis(platform::system_clock().now());
  if (auto written = store::SettingsRepo(store->store)
                         .upsert({.key = bootstrap::kOnboardingSettingKey, .value = true, .updated_at = now});
      !written) {
    return std::unexpected(std::string(written.error().message()));
  }
  auto state = resolve_bootstrap_state(app, services);
  if (!state) return std::unexpected(state.error());
  bootstrap::emit_bootstrap_state(app, state->view);
  if (state->view.stage == bootstrap::BootstrapStage::delivery) {
    telemetry::spawn_bootstrap(app, services.telemetry_wiring(), device_identity_of(state->enrollment));
    start_delivery_bootstrap(app, services);
  }
  return state->view.to_json();
}

// Enrolls the device with the sign-in session the enrollment screens hand
// over. A failure is reported once (its envelope holds no token) and
// answered with its text; nothing is saved and no event is sent.
Answer complete_enterprise_enrollment(const AppServices& services, const AppHandle& app,
                                      const CommandCall& call) {
  auto session_token = platform::webview::required_string_arg(call, "clerkSessionToken");
  if (!session_token) return std::unexpected(session_token.error().message);
  auto org_id = platform::webview::required_string_arg(call, "clerkOrgId");
  if (!org_id) return std::unexpected(org_id.error().message);
  // The session token goes to the maker's service, over https, alone; the
  // development run mode may name a local stand-in.
  const std::string register_url = telemetry::service_base_for(*services.telemetry) + "/register";
  const bool production = observability::process_logger_config().production;
  auto enrolled = complete_enterprise_enrollment_with_store(app, services, register_url, production,
                                                            *session_token, *org_id);
  if (!enrolled) {
    observability::report_runtime_failure("enrollment", enrolled.error().envelope().scrubbed());
    return std::unexpected(enrolled.error().text());
  }
  (void)app.emit("enrollment:state", enrolled->view.to_json());
  telemetry::spawn_bootstrap(app, services.telemetry_wiring(), device_identity_of(enrolled->view),
                             std::move(enrolled->device_token));
  auto view = resolve_bootstrap_status(app, services);
  if (!view) return std::unexpected(view.error());
  bootstrap::emit_bootstrap_state(app, *view);
  if (view->stage == bootstrap::BootstrapStage::delivery) start_delivery_bootstrap(app, services);
  return view->to_json();
}

Answer get_delivery_state(const AppServices& services, const AppHandle&, const CommandCall&) {
  auto overlay = services.delivery_confirm->overlay();
  if (!overlay) return Json(nullptr);
  return *overlay;
}

Answer confirm_delivery_install(const AppServices& services, const AppHandle&, const CommandCall&) {
  services.delivery_confirm->confirm();
  return Json(nullptr);
}

Answer dismiss_delivery_update(const AppServices& services, const AppHandle& app, const CommandCall&) {
  services.delivery_confirm->dismiss();
  delivery_bridge::close_installer_window(app);
  return Json(nullptr);
}

Answer get_enterprise_enrollment_state(const AppServices& services, const AppHandle& app,
                                       const CommandCall&) {
  auto view = enrollment::current_enrollment_status(*services.env, app, services.enrollment);
  if (!view) return std::unexpected(view.error());
  return view->to_json();
}

Answer open_desktop_window_command(const AppServices& services, const AppHandle& app,
                                   const CommandCall& call) {
  DashboardArgs args;
  for (const auto& [key, member] : DashboardArgs::kFields) {
    auto value = platform::webview::optional_string_arg(call, key);
    if (!value) return std::unexpected(value.error().message);
    args.*member = std::move(*value);
  }
  if (auto opened = open_desktop_window(app, services, args); !opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

Answer get_native_pipeline_status(const AppServices& services, const AppHandle&, const CommandCall&) {
  if (!services.pipelines) return pipeline_host::NativePipelineStatus{}.to_json();
  // Task commands run on the blocking pool, so waiting here holds no task thread.
  return services.runtime->block_on(services.pipelines->status()).to_json();
}

// The outcome of a pop-up whose address could not carry it, for that
// pop-up's own window only.
Answer get_decision_popup_outcome(const AppServices& services, const AppHandle&, const CommandCall& call) {
  auto popups = services.popups.get();
  if (!popups) return std::unexpected(std::string("state not managed: DecisionPopups"));
  auto held = popups->held_outcome(call.window.label());
  if (!held) return std::unexpected(held.error());
  return Json(*held);
}

// Task commands run on the blocking pool, so they wait for the lifecycle here.
Answer start_proxy_command(const AppServices& services, const AppHandle&, const CommandCall&) {
  auto control = services.proxy_control.get();
  if (!control) return std::unexpected(std::string("the proxy is not set up yet"));
  auto started = services.runtime->block_on(control->lifecycle->start_proxy());
  if (!started) return std::unexpected(started.error());
  return Json(nullptr);
}

Answer reset_dev_delivery_install_command(const AppServices& services, const AppHandle& app,
                                          const CommandCall&) {
  auto reset = services.runtime->block_on(
      delivery_bridge::reset_dev_delivery_install(make_delivery_host(app, services)));
  if (!reset) return std::unexpected(reset.error());
  return Json(nullptr);
}

Answer stop_proxy_command(const AppServices& services, const AppHandle&, const CommandCall&) {
  if (auto control = services.proxy_control.get())
    services.runtime->block_on(control->lifecycle->stop_proxy());
  return Json(nullptr);
}

// Reads the required text arguments, for commands whose bodies are not built
// yet: a call with bad arguments still gets the argument error.
Handler placeholder(std::string name, std::vector<std::string> required_texts = {}) {
  return [name = std::move(name), required_texts = std::move(required_texts)](
             const AppServices&, const AppHandle&, const CommandCall& call) -> Answer {
    for (const std::string& key : required_texts) {
      if (auto value = platform::webview::required_string_arg(call, key); !value) {
        return std::unexpected(value.error().message);
      }
    }
    return not_built(name);
  };
}

// An onboarding set-up step: its host action on the Mac, null or the
// failure's text. Task commands run on the blocking pool, where it blocks.
Handler onboarding_command(
    std::expected<void, std::string> (*step)(std::shared_ptr<const delivery_bridge::DeliveryHost>)) {
  return [step](const AppServices& services, const AppHandle& app, const CommandCall&) -> Answer {
    if (auto done = step(make_delivery_host(app, services)); !done) return std::unexpected(done.error());
    return Json(nullptr);
  };
}

// A task command that reads or changes the store (null before it is open).
template <typename Body>
Command store_command(Body body) {
  return Command{CommandRun::task,
                 [body](const AppServices& services, const AppHandle&, const CommandCall& call) {
                   const auto store = services.store.get();
                   return body(store.get(), call);
                 }};
}

const std::vector<std::string_view> kDataServiceCommands = {
    "get_settings",
    "save_setting",
    "get_settings_page_view",
    "get_tray_window_view",
    "get_dashboard_page_view",
    "get_audits_page_view",
    "get_live_monitoring_page_view",
    "get_policies_page_view",
    "update_policy_default",
    "get_monitoring_stats",
    "get_monitoring_logs",
    "get_flow_logs",
    "export_conversations_backup",
    "clear_monitoring_logs",
    "get_log_detail_by_id",
    "optimize_database",
    "get_activity_logs",
    "clear_activity_logs",
    "get_total_activity_count",
    "get_blocked_activity_count",
    "set_policy_decision",
    "remove_policy_decision",
    "get_policy_decisions",
    "create_policy_rule",
    "remove_policy_rule",
    "toggle_policy_set",
};

const std::unordered_map<std::string_view, Command>& command_table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Command>{
        {"exit_app", {CommandRun::task, nullptr}},  // answered by the process's end
        {"get_status", {CommandRun::inline_on_main, get_status}},
        {"is_dev_mode", {CommandRun::inline_on_main, is_dev_mode}},
        {"get_bootstrap_status", {CommandRun::task, get_bootstrap_status}},
        {"complete_desktop_onboarding", {CommandRun::task, complete_desktop_onboarding}},
        {"get_delivery_state", {CommandRun::inline_on_main, get_delivery_state}},
        {"confirm_delivery_install", {CommandRun::inline_on_main, confirm_delivery_install}},
        {"dismiss_delivery_update", {CommandRun::inline_on_main, dismiss_delivery_update}},
        {"get_enterprise_enrollment_state", {CommandRun::inline_on_main, get_enterprise_enrollment_state}},
        {"open_desktop_window", {CommandRun::task, open_desktop_window_command}},
        {"open_installer_window", {CommandRun::task, nullptr}},  // answered after its timer
        {"start_proxy", {CommandRun::task, start_proxy_command}},
        {"stop_proxy", {CommandRun::task, stop_proxy_command}},
        {"get_native_pipeline_status", {CommandRun::task, get_native_pipeline_status}},
        {"open_preview_window", {CommandRun::task, nullptr}},  // answered when the pop-up ends
        {"get_decision_popup_outcome", {CommandRun::inline_on_main, get_decision_popup_outcome}},
        {"complete_enterprise_enrollment", {CommandRun::task, complete_enterprise_enrollment}},
        {"run_onboarding_helper_setup",
         {CommandRun::task, onboarding_command(delivery_bridge::run_onboarding_helper_setup)}},
        {"run_onboarding_certificate_setup",
         {CommandRun::task, onboarding_command(delivery_bridge::run_onboarding_certificate_setup)}},
        {"run_onboarding_network_extension_setup",
         {CommandRun::task, onboarding_command(delivery_bridge::run_onboarding_network_extension_setup)}},
        {"reset_dev_delivery_install", {CommandRun::task, reset_dev_delivery_install_command}},
    };
    t->emplace("get_settings", Command{CommandRun::task, [](const AppServices& services, const AppHandle&,
                                                            const CommandCall& call) {
                                         return data_service::get_settings(*services.config, call);
                                       }});
    t->emplace("save_setting",
               Command{CommandRun::task,
                       [](const AppServices& services, const AppHandle& app, const CommandCall& call) {
                         const auto store = services.store.get();
                         return data_service::save_setting(
                             app, call,
                             {.config = services.config.get(),
                              .store = store.get(),
                              .reconcile = setting_reconcile_of(services.pipelines, *services.proxy, app,
                                                                *services.runtime)});
                       }});
    t->emplace("get_activity_logs", store_command(data_service::get_activity_logs));
    t->emplace("get_log_detail_by_id", store_command(data_service::get_log_detail_by_id));
    t->emplace("get_total_activity_count", store_command(data_service::get_total_activity_count));
    t->emplace("get_blocked_activity_count", store_command(data_service::get_blocked_activity_count));
    t->emplace("clear_monitoring_logs", store_command(data_service::clear_monitoring_logs));
    t->emplace("clear_activity_logs", store_command(data_service::clear_activity_logs));
    t->emplace("optimize_database", store_command(data_service::optimize_database));
    for (auto& [name, handler] : data_service_handlers())
      t->emplace(name, Command{CommandRun::task, std::move(handler)});
    const std::pair<std::string_view, PolicyCommand> policy_commands[] = {
        {"set_policy_decision", policy_control::set_policy_decision},
        {"remove_policy_decision", policy_control::remove_policy_decision},
        {"get_policy_decisions", policy_control::get_policy_decisions},
        {"create_policy_rule", policy_control::create_policy_rule},
        {"remove_policy_rule", policy_control::remove_policy_rule},
        {"toggle_policy_set", policy_control::toggle_policy_set},
        {"update_policy_default", policy_control::update_policy_default},
    };
    for (const auto& [name, command] : policy_commands) {
      t->emplace(name, Command{CommandRun::task, [command](const AppServices& services, const AppHandle& app,
                                                           const CommandCall& call) {
                                 return run_policy_command(services, app, call, command);
                               }});
    }
    for (std::string_view name : kDataServiceCommands)
      t->emplace(name, Command{CommandRun::task, placeholder(std::string(name))});
    return t;
  }();
  return *table;
}

// The argument objects of the commands the pages call, exactly as the pages
// send them (and, inside objects, every member the command reads).
const std::unordered_map<std::string_view, std::vector<CommandArgument>>& argument_table() {
  static const auto* table = [] {
    using Args = std::vector<CommandArgument>;
    const CommandArgument pagination{"pagination", {"page", "page_size"}};
    auto* t = new std::unordered_map<std::string_view, Args>{
        {"get_status", {}},
        {"start_proxy", {}},
        {"stop_proxy", {}},
        {"exit_app", {}},
        {"open_desktop_window",
         {{"page", {}},
          {"selectedAuditId", {}},
          {"selectedLiveId", {}},
          {"selectedPreviewType", {}},
          {"selectedPreviewId", {}}}},
        {"get_bootstrap_status", {}},
        {"complete_desktop_onboarding", {}},
        {"complete_enterprise_enrollment", {{"clerkSessionToken", {}}, {"clerkOrgId", {}}}},
        {"run_onboarding_helper_setup", {}},
        {"run_onboarding_certificate_setup", {}},
        {"run_onboarding_network_extension_setup", {}},
        {"get_tray_window_view", {}},
        {"get_dashboard_page_view", {}},
        {"get_live_monitoring_page_view",
         {{"selectedLiveId", {}},
          {"selectedPreviewType", {}},
          {"selectedPreviewId", {}},
          {"filters", {"signal", "status"}},
          pagination}},
        {"get_audits_page_view",
         {{"filters", {"app_name", "host", "audit_type", "decision", "from_timestamp_ms", "to_timestamp_ms"}},
          {"selectedAuditId", {}},
          pagination}},
        {"get_settings_page_view", {}},
        {"get_policies_page_view", {}},
        {"update_policy_default", {{"requestKind", {}}, {"effect", {}}}},
        {"create_policy_rule",
         {{"policySetId", {}},
          {"matchJson", {"registry_key", "registry_kind", "scope_key", "scope_kind"}},
          {"effect", {}}}},
        {"remove_policy_rule", {{"ruleId", {}}}},
        {"toggle_policy_set", {{"policySetId", {}}, {"enabled", {}}}},
        {"save_setting", {{"key", {}}, {"value", {}}}},
        {"set_policy_decision", {{"identifier", {}}, {"itemType", {}}, {"decision", {}}}},
        {"remove_policy_decision", {{"identifier", {}}}},
        {"get_delivery_state", {}},
        {"confirm_delivery_install", {}},
        {"dismiss_delivery_update", {}},
        {"is_dev_mode", {}},
        {"open_preview_window", {{"outcome", {}}}},
        {"get_decision_popup_outcome", {}},
        {"open_installer_window", {}},
        {"reset_dev_delivery_install", {}},
    };
    return t;
  }();
  return *table;
}

void answer(const CommandCall& call, Answer result) {
  if (!result) {
    call.resolver.reject(std::move(result).error());
  } else if (auto* text = std::get_if<platform::webview::JsonText>(&*result)) {
    call.resolver.resolve_json_text(std::move(*text));
  } else {
    call.resolver.resolve(std::get<Json>(std::move(*result)));
  }
}

// Runs a task command on the blocking pool: its bodies read files and the
// store. An escaped exception answers with a fixed text and is logged.
void run_task(const std::shared_ptr<AppServices>& services, const AppHandle& app, CommandCall call,
              Handler handler) {
  asio::post(services->runtime->blocking_pool(),
             [services, app, call = std::move(call), handler = std::move(handler)] {
               try {
                 answer(call, handler(*services, app, call));
               } catch (const std::exception& error) {
                 observability::log_error("[Commands] " + call.name + " failed: " + error.what());
                 call.resolver.reject("internal error");
               }
             });
}

asio::awaitable<void> answer_preview(std::shared_ptr<pipeline_host::DecisionPopups> popups,
                                     nlohmann::json args, platform::webview::Resolver resolver) {
  auto answer = co_await popups->open_preview_window(std::move(args));
  if (answer) {
    resolver.resolve(Json(*answer));
  } else {
    resolver.reject(answer.error());
  }
}

// The pop-up waits up to 25 s for a person: a task awaits it, holding no thread.
void run_open_preview_window(const AppServices& services, const CommandCall& call) {
  auto popups = services.popups.get();
  if (!popups) {
    call.resolver.reject("state not managed: DecisionPopups");
    return;
  }
  services.runtime->spawn("open_preview_window", answer_preview(std::move(popups), call.args, call.resolver));
}

void run_open_installer_window(const AppServices& services, const AppHandle& app, CommandCall call) {
  runtime::Runtime& runtime = *services.runtime;
  asio::post(runtime.blocking_pool(), [&runtime, app, call = std::move(call)] {
    if (auto shown = delivery_bridge::present_installer_window(app); !shown) {
      call.resolver.reject(shown.error());
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), std::chrono::seconds(10));
    timer->async_wait([app, call, timer](const asio::error_code&) {
      delivery_bridge::close_installer_window(app);
      call.resolver.resolve(nullptr);
    });
  });
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>();
    for (const auto& [name, command] : command_table()) out->push_back(name);
    std::sort(out->begin(), out->end());
    return out;
  }();
  return *names;
}

const std::vector<CommandArgument>* command_arguments(std::string_view name) {
  const auto& table = argument_table();
  auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

nlohmann::json keep_declared_arguments(std::string_view name, nlohmann::json args) {
  const std::vector<CommandArgument>* declared = command_arguments(name);
  if (!declared || !args.is_object()) return args;
  nlohmann::json kept = nlohmann::json::object();
  for (const CommandArgument& argument : *declared) {
    auto it = args.find(argument.key);
    if (it != args.end()) kept[std::string(argument.key)] = std::move(*it);
  }
  return kept;
}

Json command_table_json() {
  Json commands = Json::object();
  for (std::string_view name : command_names()) {
    Json entry = Json::object();
    entry["run"] = command_kind(name) == CommandRun::inline_on_main ? "inline_on_main" : "task";
    if (const auto* declared = command_arguments(name)) {
      Json arguments = Json::object();
      for (const CommandArgument& argument : *declared) {
        Json members = Json::array();
        for (std::string_view member : argument.members) members.push_back(member);
        arguments[std::string(argument.key)] = std::move(members);
      }
      entry["arguments"] = std::move(arguments);
    } else {
      entry["arguments"] = nullptr;
    }
    commands[std::string(name)] = std::move(entry);
  }
  return Json{{"commands", std::move(commands)}};
}

std::optional<CommandRun> command_kind(std::string_view name) {
  if (name.size() < 8 || name.size() > 38) return std::nullopt;
  const auto& table = command_table();
  auto found = table.find(name);
  if (found == table.end()) return std::nullopt;
  return found->second.run;
}

bool dispatch_command(const std::shared_ptr<AppServices>& services, const AppHandle& app, CommandCall& call) {
  if (!command_kind(call.name)) return false;
  const Command& command = command_table().at(call.name);
  call.args = keep_declared_arguments(call.name, std::move(call.args));
  if (call.name == "exit_app") {
    asio::post(services->runtime->blocking_pool(), [services, app]() mutable {
      shut_down_from_task(std::move(app), std::move(services), "[Exit] Shutting down application...");
    });
    return true;
  }
  if (call.name == "open_preview_window") {
    run_open_preview_window(*services, call);
    return true;
  }
  if (call.name == "open_installer_window") {
    run_open_installer_window(*services, app, call);
    return true;
  }
  if (command.run == CommandRun::inline_on_main) {
    answer(call, command.handler(*services, app, call));
  } else {
    run_task(services, app, call, command.handler);
  }
  return true;
}

}  // namespace taviscor::desktop

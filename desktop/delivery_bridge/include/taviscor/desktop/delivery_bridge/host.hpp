#pragma once

// What the shell hands the delivery bridge: the application, its
// environment and runtime, the managed states the bridge writes, and the
// proxy's certificate operations. Every delivery flow, host action and
// onboarding command works from one of these; copies share the states.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/config/error.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/helper/client.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/locked_value.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop::delivery_bridge {

// The built-in helper version: what the development release expects and
// what the onboarding helper set-up installs.
inline constexpr std::string_view kDeliveredHelperVersion = "0.1.6";

// Where releases come from, per source.
struct DeliverySources {
  // The development release made from this repository (its manifest
  // template, its active-paths template and the artefacts the templates
  // name); none: the built-in templates.
  std::optional<std::filesystem::path> dev_release_dir;
  // The development content-delivery server (plain HTTP for the manifest).
  std::string dev_base_url = "http://127.0.0.1:8787";
  std::string prod_base_url = "https://delivery.taviscor.com";
  // Extra trusted certificates (PEM) for HTTPS downloads, development run
  // mode only; empty: the system's store.
  std::string ca_file;

  // The build's development release folder and the development overrides
  // of the environment (TAVISCOR_DEV_RELEASE_DIR, TAVISCOR_DELIVERY_DEV_BASE_URL,
  // TAVISCOR_DELIVERY_CA_FILE), which production ignores.
  [[nodiscard]] static DeliverySources from_env(bool production);
};

using OptionalText = runtime::LockedValue<std::optional<std::string>>;

struct AheadLookups;

// What the helper answered during one flow's run, so that the run asks it
// each thing once: the rendezvous secret as its secret step last read or
// stored it, and the installed helper's version. Each prepared engine gets a
// new record, dropped with it; an exchange that failed is not recorded (the
// next asker asks again).
class HelperAnswers {
 public:
  // The helper's answer to GetRendezvousSecret, as received ("" when it
  // answered none), or the secret this run stored; none when not known.
  [[nodiscard]] std::optional<std::string> rendezvous_secret() const;
  void set_rendezvous_secret(std::optional<std::string> answer);
  // The installed helper's answer to GetVersion; none when not known.
  [[nodiscard]] std::optional<std::string> helper_version() const;
  void set_helper_version(std::optional<std::string> answer);
  // The lookups started ahead of the steps that take them
  // (`start_ahead_lookups`); none: every step looks for itself.
  [[nodiscard]] std::shared_ptr<AheadLookups> ahead() const;
  void set_ahead(std::shared_ptr<AheadLookups> lookups);

 private:
  mutable common::Mutex mutex_;
  std::optional<std::string> rendezvous_secret_ TAVISCOR_GUARDED_BY(mutex_);
  std::optional<std::string> helper_version_ TAVISCOR_GUARDED_BY(mutex_);
  std::shared_ptr<AheadLookups> ahead_ TAVISCOR_GUARDED_BY(mutex_);
};

struct DeliveryHost {
  explicit DeliveryHost(platform::webview::AppHandle handle) : app(std::move(handle)) {}

  platform::webview::AppHandle app;
  std::shared_ptr<platform::Env> env;
  // Blocking work (helper exchanges, prompts, files, downloads) goes to its
  // blocking pool, never to a task thread.
  runtime::Runtime* runtime = nullptr;
  bool production = true;
  DeliverySources sources;

  // The managed states the bridge writes; null: not managed.
  std::shared_ptr<DeliveryRuntimeState> runtime_state;
  std::shared_ptr<config::ConfigState> config;
  std::shared_ptr<OptionalText> proxy_log_dir;
  std::shared_ptr<OptionalText> proxy_rendezvous_secret;

  // The interception CA made to exist (the sidecar's "prime-ca" run), and
  // trusted in the System keychain through the helper. Blocking.
  std::function<config::DesktopResult<void>(const std::filesystem::path&)> materialize_mitm_ca;
  std::function<config::DesktopResult<void>(helper::HelperLink&, const std::filesystem::path&)>
      ensure_certificate_installed;
  // Whether that CA is trusted there already: a lookup that changes nothing
  // (empty: not looked up ahead of the trust step). Blocking.
  std::function<config::DesktopResult<bool>(const std::filesystem::path&)> certificate_trusted;
  // Loads the helper's rendezvous secret, or generates and stores a new one.
  std::function<config::DesktopResult<std::string>(helper::HelperLink&)> load_or_generate_secret;

  helper::ClientOptions helper_options;

  // The flows' shared states and hooks into the shell.
  std::shared_ptr<DeliveryConfirmState> confirm;
  std::shared_ptr<DeliveryStartupState> startup;
  // After a successful start-up bootstrap: the tray window shown and the
  // bootstrap status emitted.
  std::function<void()> bootstrap_succeeded;
  // Ends the process with a status (a failed start-up bootstrap).
  std::function<void(int)> exit_process;
  // For the development reset: protection stopped (the emergency clean-up
  // with the configured proxy mode, the tray's idle picture), and the wait
  // for the helper (blocking; up to 8 s of pings).
  std::function<asio::awaitable<void>()> stop_protection;
  std::function<config::DesktopResult<void>()> wait_for_helper;
  // How long the installer window stays up at least, and the daily check's
  // interval with the sleeper it waits with (empty: a timer of the runtime).
  std::chrono::milliseconds installer_min_visible{600};
  std::chrono::milliseconds periodic_interval{std::chrono::hours(24)};
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  [[nodiscard]] helper::HelperClient helper() const { return helper::HelperClient(*env, helper_options); }
};

}  // namespace taviscor::desktop::delivery_bridge

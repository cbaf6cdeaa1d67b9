/*
 * Joins registration, queue and transport into two jobs for the blocking pool. The bootstrap makes
 * sure the device is registered, flushes the stored queue and then attempts the setup event; the
 * other job sends ordinary events with the stored token and renews an expired anonymous one. Both
 * run on a TelemetryContext, a bundle of values and callbacks built from the app handle and the
 * wiring, so they need nothing from the thread that started them. Neither returns a result:
 * failures end in the log.
 */
#include "taviscor/desktop/telemetry/telemetry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "taviscor/runtime/sync.hpp"

#include "taviscor/common/text.hpp"
#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop::telemetry {
namespace fs = std::filesystem;

// Only 1, true, yes and on disable telemetry, whatever their case or surrounding blanks. An unset
// variable or any other text, such as 0, leaves it enabled.
TelemetryRuntimeConfig TelemetryRuntimeConfig::from_env() {
  auto value = platform::get_env("TAVISCOR_TELEMETRY_DISABLED");
  if (!value) return {};
  std::string text = common::trim(*value);
  // Lowers ASCII letters only and so does not depend on the locale: 'T' (84) becomes 't' (116).
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return {.disabled = text == "1" || text == "true" || text == "yes" || text == "on"};
}

// An explicit runtime config replaces the environment variable. The user setting can only add a
// reason to disable; switching it on does not undo a disable from the other source.
TelemetryRuntimeConfig effective_config(const TelemetryWiring& wiring) {
  TelemetryRuntimeConfig config =
      wiring.runtime_config ? *wiring.runtime_config : TelemetryRuntimeConfig::from_env();
  if (wiring.settings && !wiring.settings->get().telemetry_enabled) config.disabled = true;
  return config;
}

namespace {

// The path is appended as it is, so the base must not end in a slash.
std::string ingest_url(const TelemetryContext& context) { return context.base_url + "/telemetry"; }
std::string register_url(const TelemetryContext& context) { return context.base_url + "/register"; }

// Builds a new service on every call, so calls exclude each other only through the file lock
// carried by the context. The clock callback keeps the bare env pointer, which must outlive the
// service.
TelemetryQueueService queue_service(const TelemetryContext& context, const fs::path& state_dir,
                                    bool disabled) {
  platform::Env* env = context.env;
  return TelemetryQueueService(
      DesktopTelemetryClient(std::make_shared<HttpTelemetryTransport>(ingest_url(context)), disabled),
      std::make_shared<FileTelemetryQueueStore>(*env, state_dir), [env] { return now_ms(*env); },
      context.file_lock);
}

TelemetryRegistrationService registration_service(const TelemetryContext& context,
                                                  const fs::path& state_dir) {
  return TelemetryRegistrationService(
      std::make_shared<HttpTelemetryRegisterTransport>(register_url(context)),
      std::make_shared<FileTelemetryRegistrationStore>(*context.env, state_dir));
}

// True when `error` is the unreachable service a development run expects;
// the first one is logged at INFO and the caller logs nothing.
bool expected_unreachable(const TelemetryContext& context, const TelemetryTransportError& error) {
  // Only an unreachable network is expected. A rejected or malformed reply is still reported as an
  // error in development.
  if (!context.development || error.kind != TelemetryTransportError::Kind::NetworkUnavailable) return false;
  // The exchange lets one thread log the line. The flag comes from the shared services, so
  // contexts created later stay quiet too.
  if (!context.unreachable_noted->exchange(true)) {
    context.log_info(
        "[Telemetry] service unreachable at " + context.base_url +
        " (expected in development mode without the telemetry service); queued events stay queued");
  }
  return true;
}

// Store failures and device mismatches carry no transport failure worth checking, so they return
// false and the caller logs them.
bool expected_unreachable(const TelemetryContext& context, const TelemetryRegistrationError& error) {
  return error.kind == TelemetryRegistrationError::Kind::RegisterFailed &&
         expected_unreachable(context, error.transport);
}

bool expected_unreachable(const TelemetryContext& context, const InitialSetupTelemetryError& error) {
  return error.kind == InitialSetupTelemetryError::Kind::SendFailed &&
         expected_unreachable(context, error.transport);
}

// Sent, queued and skipped end silently; a failure is handed back.
std::optional<InitialSetupTelemetryError> send_through_queue(const TelemetryContext& context,
                                                             const fs::path& state_dir,
                                                             std::vector<TelemetryEvent> events,
                                                             const std::string& token) {
  // Passes disabled as false because send_events has already checked the switch before it gets
  // here.
  auto sent = queue_service(context, state_dir, false).send_or_queue(std::move(events), token);
  if (!sent) return sent.error();
  return std::nullopt;
}

// Replaces an expired anonymous token and sends the events once more. It calls the queue directly
// and not send_events, so a second expiry is logged and cannot start an endless round.
void refresh_and_resend(const TelemetryContext& context, const std::string& prefix,
                        const TelemetryRegistrationRecord& registration, std::vector<TelemetryEvent> events) {
  // Other scopes cannot be renewed here: without a token handed in, ensure_registered only skips
  // the org scope.
  if (registration.identity_scope != "anonymous") {
    context.log_error(prefix + " token expired; signed-in registration must refresh explicitly");
    return;
  }
  auto state_dir = context.state_dir();
  if (!state_dir) {
    context.log_error(prefix + " token refresh skipped: failed to resolve state dir: " + state_dir.error());
    return;
  }
  FileTelemetryRegistrationStore store(*context.env, *state_dir);
  // The old record has to go first. It still matches the identity below, and with no new token
  // given ensure_registered would return it with the expired token.
  if (auto cleared = store.clear_registration(); !cleared) {
    context.log_error(prefix + " token refresh skipped: " + cleared.error());
    return;
  }
  auto renewed = registration_service(context, *state_dir)
                     .ensure_registered({.device_id = registration.device_id,
                                         .edition_code = registration.edition_code,
                                         .identity_scope = "anonymous",
                                         .clerk_org_id = std::nullopt,
                                         .org_device_token = std::nullopt,
                                         .disabled = false});
  // The old record is already deleted here. After a failed renewal, later send_events calls find
  // no registration and stop there until one is stored again.
  if (!renewed) {
    if (expected_unreachable(context, renewed.error())) return;
    context.log_error(prefix + " token refresh failed: " + renewed.error().diagnostic());
    return;
  }
  if (auto* skipped = std::get_if<TelemetryRegistrationSkipped>(&*renewed)) {
    context.log_error(prefix + " token refresh skipped: " + skipped->diagnostic());
    return;
  }
  // The skipped alternative returned above, so this get cannot throw.
  const auto& record = std::get<TelemetryRegistrationRecord>(*renewed);
  if (auto failed = send_through_queue(context, *state_dir, std::move(events), record.device_token)) {
    if (expected_unreachable(context, *failed)) return;
    context.log_error(prefix + " retry after token refresh failed: " + failed->diagnostic());
  }
}

}  // namespace

// Sends events under the stored registration, or queues them when the failure is retryable. The
// reason only labels the log lines.
void send_events(const TelemetryContext& context, std::string_view reason,
                 std::vector<TelemetryEvent> events) {
  if (events.empty()) return;
  // Asked when the job runs, not when it was started, so a switch turned off in between still
  // takes effect.
  if (context.disabled()) return;
  const std::string prefix = "[Telemetry] " + std::string(reason);
  auto state_dir = context.state_dir();
  if (!state_dir) {
    context.log_error(prefix + " skipped: failed to resolve state dir: " + state_dir.error());
    return;
  }
  auto registration = FileTelemetryRegistrationStore(*context.env, *state_dir).load_registration();
  if (!registration) {
    context.log_error(prefix + " skipped: failed to load registration: " + registration.error());
    return;
  }
  // Only the bootstrap registers a device; until then events are dropped.
  if (!*registration) return;
  // The originals are moved into the queue call, so a copy is needed for a resend with a renewed
  // token.
  std::vector<TelemetryEvent> copy = events;
  auto failed = send_through_queue(context, *state_dir, std::move(events), (*registration)->device_token);
  if (!failed) return;
  // SendFailed is returned only for failures that were not queued, so sending the copy does not
  // duplicate a stored batch.
  if (failed->kind == InitialSetupTelemetryError::Kind::SendFailed && failed->transport.expired_token()) {
    refresh_and_resend(context, prefix, **registration, std::move(copy));
    return;
  }
  if (expected_unreachable(context, *failed)) return;
  context.log_error(prefix + " send failed: " + failed->diagnostic());
}

// The steps build on each other: registration supplies the token that the flush and the setup
// event use. A failed or skipped registration ends the run, while a failed flush does not hold
// back the setup event.
void run_bootstrap(const TelemetryContext& context, const DeviceIdentity& device,
                   const std::optional<std::string>& org_device_token) {
  // Read once, so all steps of this run act on the same answer even if the setting changes
  // meanwhile.
  const bool disabled = context.disabled();
  auto state_dir = context.state_dir();
  if (!state_dir) {
    context.log_error("[Telemetry] bootstrap skipped: failed to resolve telemetry state dir: " +
                      state_dir.error());
    return;
  }
  // The scope follows from the organisation id alone. An org device without a token is therefore
  // skipped by ensure_registered and not registered anonymously.
  const std::string scope = device.clerk_org_id ? "org" : "anonymous";
  auto registered = registration_service(context, *state_dir)
                        .ensure_registered({.device_id = device.device_id,
                                            .edition_code = context.edition_code,
                                            .identity_scope = scope,
                                            .clerk_org_id = device.clerk_org_id,
                                            .org_device_token = org_device_token,
                                            .disabled = disabled});
  if (!registered) {
    if (expected_unreachable(context, registered.error())) return;
    context.log_error("[Telemetry] bootstrap skipped: registration failed: " +
                      registered.error().diagnostic());
    return;
  }
  if (auto* skipped = std::get_if<TelemetryRegistrationSkipped>(&*registered)) {
    context.log_info("[Telemetry] registration skipped: " + skipped->diagnostic());
    return;
  }
  const auto record = std::get<TelemetryRegistrationRecord>(*registered);

  // Runs on every successful bootstrap, whether the record was just created or only loaded, so
  // batches left by an earlier session get another try once they are due.
  auto flushed = queue_service(context, *state_dir, disabled).flush(record.device_token);
  // A queue with nothing due matches none of the branches and leaves no log line.
  if (!flushed) {
    if (!expected_unreachable(context, flushed.error())) {
      context.log_error("[Telemetry] queue flush failed: " + flushed.error().diagnostic());
    }
  } else if (auto* kept = std::get_if<KeptForRetry>(&*flushed)) {
    context.log_info("[Telemetry] queued events kept for retry: " + std::to_string(kept->events));
  } else if (auto* done = std::get_if<Flushed>(&*flushed)) {
    context.log_info("[Telemetry] flushed " + std::to_string(done->accepted) + " queued event(s)");
  } else if (auto* skipped = std::get_if<TelemetrySkipReason>(&*flushed)) {
    context.log_info("[Telemetry] queue flush skipped: " + std::string(skip_reason_name(*skipped)));
  }

  DesktopTelemetryClient client(std::make_shared<HttpTelemetryTransport>(ingest_url(context)), disabled);
  FileInitialSetupTelemetryStore marker_store(*context.env, *state_dir);
  auto setup = send_initial_setup_once(*context.env, client, marker_store, record.device_id,
                                       record.device_token, record.identity_scope);
  // An outcome that is neither a failure, a skip nor an acknowledgement ends without a log line.
  if (!setup) {
    if (!expected_unreachable(context, setup.error())) {
      context.log_error("[Telemetry] initial_setup failed: " + setup.error().diagnostic());
    }
  } else if (auto* skipped = std::get_if<TelemetrySkipReason>(&*setup)) {
    context.log_info("[Telemetry] initial_setup skipped: " + std::string(skip_reason_name(*skipped)));
  } else if (std::holds_alternative<TelemetryBatchAck>(*setup)) {
    context.log_info("[Telemetry] initial_setup sent");
  }
}

std::string service_base_for(const TelemetryServices& services) {
  // Another base is honoured in development mode only: a production build
  // sends its device token and sign-in sessions to the maker's service alone.
  const bool production = observability::process_logger_config().production;
  // The override wins only when it is set and the build is not production. An empty one falls back
  // to the default base for the current mode.
  return services.base_url.empty() || production ? telemetry_service_base(production) : services.base_url;
}

// Returns nothing when there are no services or no env. The callbacks capture copies of the app
// handle and the wiring, so the context can be used on another thread after the caller has
// returned; the env pointer is not owned and must stay valid.
std::optional<TelemetryContext> context_for(const platform::webview::AppHandle& app,
                                            const TelemetryWiring& wiring) {
  const auto& services = wiring.services;
  if (!services || services->env == nullptr) return std::nullopt;
  TelemetryContext context;
  context.env = services->env;
  context.base_url = service_base_for(*services);
  // A callback and not a stored flag: each call works out the settings afresh, so a long wait in
  // the pool does not freeze an old answer.
  context.disabled = [wiring] { return effective_config(wiring).disabled; };
  // The directory is resolved when a job asks for it, so a failure appears in that job's log line
  // and does not prevent the context from being built.
  context.state_dir = [app]() -> std::expected<fs::path, std::string> {
    auto data = app.path().app_data_dir();
    if (!data) return std::unexpected(data.error().message);
    return *data / "telemetry";
  };
  context.edition_code = services->edition_code;
  // Must be the services' own lock: every context has to share it, or two jobs could rewrite the
  // queue file at the same time.
  context.file_lock = services->file_lock;
  context.development = !observability::process_logger_config().production;
  context.unreachable_noted = services->unreachable_noted;
  context.log_info = [](std::string_view line) { observability::log_info(line); };
  context.log_error = [](std::string_view line) { observability::log_error(line); };
  return context;
}

// Starts the bootstrap on the blocking pool with its own copies of the device and the token.
// Missing wiring is logged as an error here, whereas the statistics sends drop out silently.
void spawn_bootstrap(const platform::webview::AppHandle& app, const TelemetryWiring& wiring,
                     const DeviceIdentity& device, std::optional<std::string> org_device_token) {
  const auto& services = wiring.services;
  auto context = telemetry::context_for(app, wiring);
  if (!services || !services->spawn_blocking || !context) {
    observability::log_error("[Telemetry] bootstrap skipped: telemetry services are not registered");
    return;
  }
  services->spawn_blocking([context = std::move(*context), device, token = std::move(org_device_token)] {
    telemetry::run_bootstrap(context, device, token);
  });
}

}  // namespace taviscor::desktop::telemetry

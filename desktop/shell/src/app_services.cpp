#include "taviscor/desktop/shell/app_services.hpp"

#include "enrollment_adapters.hpp"
#include "taviscor/desktop/shell/shell.hpp"

#include <asio/post.hpp>

namespace taviscor::desktop {

std::shared_ptr<AppServices> make_app_services(runtime::Runtime& runtime, std::shared_ptr<platform::Env> env,
                                               enrollment::EnrollmentSettings settings) {
  auto services = std::make_shared<AppServices>();
  services->runtime = &runtime;
  services->env = std::move(env);
  services->telemetry->env = services->env.get();
  services->telemetry->edition_code = settings.edition_code;
  services->enrollment = std::move(settings);
  services->telemetry->spawn_blocking = [&runtime](std::function<void()> work) {
    asio::post(runtime.blocking_pool(), std::move(work));
  };
  services->telemetry->runtime = &runtime;
  services->policy_control->control = std::make_shared<policy_control::PolicyControl>(
      policy_control::PolicyControlOptions{.runtime = &runtime, .env = services->env.get()});
  return services;
}

void manage_app_services(platform::webview::Builder& builder, const AppServices& services) {
  builder.manage_shared(services.proxy)
      .manage_shared(services.delivery_runtime)
      .manage_shared(services.delivery_confirm)
      .manage_shared(services.delivery_startup)
      .manage_shared(services.windows)
      .manage_shared(services.telemetry_config)
      .manage_shared(services.telemetry_stats)
      .manage_shared(services.telemetry)
      .manage_shared(services.config)
      .manage_shared(services.policy_control);
}

std::expected<BootstrapState, std::string> resolve_bootstrap_state(const platform::webview::AppHandle& app,
                                                                   const AppServices& services) {
  const std::shared_ptr<store_state::StoreState> store = services.store.get();
  std::optional<enrollment::EnrollmentStatusView> enrollment_status;
  auto view = bootstrap::resolve_bootstrap_status(
      {.enrollment_status = [&]() -> std::expected<bootstrap::EnrollmentGate, std::string> {
         auto status = enrollment::current_enrollment_status(*services.env, app, services.enrollment);
         if (!status) return std::unexpected(std::move(status).error());
         enrollment_status = std::move(*status);
         return enrollment_gate_of(*enrollment_status);
       },
       .store = store.get(),
       .delivery_ready =
           [&] { return delivery_bridge::current_active_paths(*services.delivery_runtime).has_value(); }});
  if (!view) return std::unexpected(std::move(view).error());
  // The gate reads the enrollment status first: a view means it was read.
  return BootstrapState{.view = std::move(*view), .enrollment = std::move(*enrollment_status)};
}

std::expected<bootstrap::BootstrapStatusView, std::string> resolve_bootstrap_status(
    const platform::webview::AppHandle& app, const AppServices& services) {
  auto state = resolve_bootstrap_state(app, services);
  if (!state) return std::unexpected(std::move(state).error());
  return std::move(state->view);
}

}  // namespace taviscor::desktop

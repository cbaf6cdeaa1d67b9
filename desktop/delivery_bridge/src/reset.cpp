// The development delivery reset: protection stopped, everything delivery
// installed removed, the runtime state forgotten, and the start-up bootstrap
// run again with the installer window.

#include <filesystem>

#include "offload.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/host_actions.hpp"
#include "taviscor/desktop/delivery_bridge/paths.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/helper/client.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Outcome = std::expected<void, std::string>;

constexpr const char* kComponent = "delivery_reset";

Outcome fail(std::string_view stage, std::string_view message, const std::string& text,
             const std::optional<Json>& context = std::nullopt) {
  report_delivery_step_failure(kComponent, stage, message, text, observability::ErrorClass::user_facing,
                               false, context);
  return std::unexpected(text);
}

Json cert_context(const std::string& path) { return Json{{"cert_path", path}}; }

}  // namespace

asio::awaitable<std::expected<void, std::string>> reset_dev_delivery_install(
    std::shared_ptr<const DeliveryHost> host) {
  const DeliveryHost& h = *host;
  if (h.production)
    co_return std::unexpected(std::string("DEV delivery reset is not available in PROD mode"));

  if (h.stop_protection) co_await h.stop_protection();
  observability::log_info("[Delivery Reset] Starting DEV delivery reset...");

  auto resolve = [&] { return resolve_delivery_paths(h.app.path(), h.sources.dev_release_dir); };
  auto paths = co_await offload(h.runtime, resolve);
  if (!paths) {
    co_return fail("resolve_delivery_paths", "Failed to resolve delivery paths during reset", paths.error());
  }
  for (const char* variable : {"PIPELINE_CONFIG_PATH", "MITM_WORKER_CONFIG_DIR", "TAVISCOR_APP_LOG_DIR"}) {
    platform::unset_env(variable);
  }
  const delivery::ActivePaths& layout = paths->active_paths;
  const std::string* node_ca = layout.get("node_ca_cert_path");
  const std::string* mitm_ca = layout.get("mitm_ca_path");
  const std::string* log_dir = layout.get("app_log_dir");
  DesktopHostActions actions(host);
  DesktopSecretStore secrets(host);

  const bool helper_present = h.env->exists(h.env->system_path(std::string(helper::installed_helper_path)));
  if (helper_present) {
    observability::log_info("[Delivery Reset] Helper detected, connecting...");
    auto wait = [&]() -> Outcome {
      if (!h.wait_for_helper) return {};
      if (auto ready = h.wait_for_helper(); !ready) return std::unexpected(std::move(ready).error().text);
      return {};
    };
    if (auto ready = co_await offload(h.runtime, wait); !ready) {
      co_return fail("ensure_helper_running", "Failed to connect to the helper during delivery reset",
                     "Failed to connect to helper for reset: " + ready.error());
    }
    observability::log_info("[Delivery Reset] Removing rendezvous secret...");
    if (auto deleted = co_await secrets.delete_secret("rendezvous_secret"); !deleted) {
      co_return fail("delete_rendezvous_secret",
                     "Failed to delete the rendezvous secret during delivery reset",
                     "Failed to delete rendezvous secret: " + std::string(deleted.error().display()));
    }
    if (node_ca != nullptr) {
      observability::log_info("[Delivery Reset] Removing Node CA setup from " + *node_ca + "...");
      if (auto removed = co_await actions.remove_node_ca_setup(*node_ca); !removed) {
        co_return fail("remove_node_ca_setup", "Failed to remove Node CA setup during delivery reset",
                       "Failed to remove node CA setup: " + std::string(removed.error().display()),
                       cert_context(*node_ca));
      }
    }
    if (mitm_ca != nullptr) {
      observability::log_info("[Delivery Reset] Removing Python CA setup from " + *mitm_ca + "...");
      const std::string cert_path = *mitm_ca;
      auto remove_python = [&] {
        return h.helper().send_command(protocol::RemovePythonCa{.cert_path = cert_path});
      };
      if (auto removed = co_await offload(h.runtime, remove_python); !removed) {
        co_return fail("remove_python_ca", "Failed to remove the Python CA setup during delivery reset",
                       "Failed to remove python CA setup: " + removed.error(), cert_context(cert_path));
      }
      observability::log_info("[Delivery Reset] Removing MITM certificate from " + *mitm_ca + "...");
      if (auto removed = co_await actions.remove_certificate(*mitm_ca); !removed) {
        co_return fail("remove_mitm_certificate",
                       "Failed to remove the MITM certificate during delivery reset",
                       "Failed to remove MITM certificate: " + std::string(removed.error().display()),
                       cert_context(*mitm_ca));
      }
    }
    observability::log_info("[Delivery Reset] Removing helper installation...");
    if (auto removed = co_await actions.remove_helper(); !removed) {
      co_return fail("remove_helper", "Failed to remove the helper during delivery reset",
                     "Failed to remove helper: " + std::string(removed.error().display()));
    }
    observability::log_info("[Delivery Reset] Helper removed.");
  }

  if (log_dir != nullptr) {
    observability::log_info("[Delivery Reset] Removing app log dir at " + *log_dir + "...");
    if (auto removed = co_await actions.remove_app_log_dir(*log_dir); !removed) {
      co_return fail("remove_app_log_dir", "Failed to remove the app log directory during delivery reset",
                     "Failed to remove app log dir: " + std::string(removed.error().display()),
                     Json{{"app_log_dir", *log_dir}});
    }
  }

  const fs::path root = paths->delivery_root;
  auto remove_root = [&]() -> Outcome {
    if (!h.env->exists(root)) return {};
    observability::log_info("[Delivery Reset] Removing delivery root at " + root.string() + "...");
    if (auto removed = h.env->remove_tree(root); !removed)
      return std::unexpected("Failed to remove delivery root: " + removed.error().message());
    return {};
  };
  if (auto removed = co_await offload(h.runtime, remove_root); !removed) {
    co_return fail("remove_delivery_root", "Failed to remove the delivery root during reset", removed.error(),
                   Json{{"delivery_root", root.string()}});
  }

  if (h.runtime_state) h.runtime_state->set(std::nullopt);
  if (h.proxy_log_dir) h.proxy_log_dir->set(std::nullopt);
  if (h.proxy_rendezvous_secret) h.proxy_rendezvous_secret->set(std::nullopt);

  observability::log_info("[Delivery Reset] Starting fresh delivery install...");
  auto bootstrapped = co_await bootstrap_delivery_with_options_async(host, true);
  if (!bootstrapped) {
    report_delivery_step_failure(kComponent, "bootstrap_delivery",
                                 "Failed to bootstrap delivery after a reset", bootstrapped.error(),
                                 observability::ErrorClass::user_facing, false);
    co_return std::unexpected(bootstrapped.error());
  }
  co_return Outcome{};
}

}  // namespace taviscor::desktop::delivery_bridge

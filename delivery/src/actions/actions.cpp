#include "actions/actions.hpp"

#include "taviscor/common/text.hpp"
#include "taviscor/delivery/integrity.hpp"

namespace taviscor::delivery {

namespace {

// The registry path under `key`, as text with invalid UTF-8 replaced.
Result<std::string> path_text(const ActivePaths& paths, std::string_view key) {
  auto path = paths.require(key);
  if (!path) return std::unexpected(std::move(path).error());
  return common::replace_invalid_utf8(path->string());
}

// Removal for the remove_path action: the integrity module's removal with
// this action's own message for what is neither a file nor a directory.
Result<void> remove_registry_path(platform::Env& env, const std::filesystem::path& path) {
  auto removed = remove_path(env, path);
  if (!removed && removed.error().kind == DeliveryErrorKind::Platform) {
    return std::unexpected(DeliveryError::platform("remove_path only supports files and directories"));
  }
  return removed;
}

}  // namespace

asio::awaitable<Result<void>> execute_action(const ActionExecutionContext& context,
                                             const ActionSpec& action) {
  HostActions& host = *context.host_actions;
  const ActivePaths& paths = context.active_paths;
  const ActionKind& kind = action.kind;
  const auto with_path = [&](std::string_view key) { return path_text(paths, key); };
  switch (kind.tag) {
    case ActionKindTag::EnsureAppLogDir: {
      auto path = with_path("app_log_dir");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.create_app_log_dir(*path);
    }
    case ActionKindTag::EnsureLogger: {
      auto path = with_path("app_log_dir");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.init_logger(kind.app_name, *path);
    }
    case ActionKindTag::EnsureRendezvousSecret: {
      auto existing = co_await context.secret_store->get_secret(kRendezvousSecretKey);
      if (!existing) co_return std::unexpected(existing.error());
      if (existing->has_value()) co_return Result<void>{};
      co_return co_await context.secret_store->put_secret(kRendezvousSecretKey, "");
    }
    case ActionKindTag::EnsureMitmCa: {
      auto path = with_path("mitm_ca_path");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.install_certificate(*path);
    }
    case ActionKindTag::EnsureTaviscorHelper: {
      auto path = with_path("helper_bundle_path");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.install_helper(*path, kind.expected_version);
    }
    case ActionKindTag::EnsureNetworkExtension: {
      auto path = with_path("network_extension_app_path");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.install_network_extension(*path);
    }
    case ActionKindTag::EnsureNodeCaSetup: {
      auto path = with_path("node_ca_cert_path");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.setup_node_ca(*path);
    }
    case ActionKindTag::EnrollDevice:
    case ActionKindTag::ActivatePaths:
    case ActionKindTag::Healthcheck:
      co_return Result<void>{};
    case ActionKindTag::ApplySettings:
      co_return co_await host.apply_settings(kind.settings);
    case ActionKindTag::RemoveAppLogDir: {
      auto path = with_path("app_log_dir");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.remove_app_log_dir(*path);
    }
    case ActionKindTag::RemoveLogger: {
      auto path = with_path("app_log_dir");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.remove_logger(kind.app_name, *path);
    }
    case ActionKindTag::RemoveRendezvousSecret:
      co_return co_await context.secret_store->delete_secret(kRendezvousSecretKey);
    case ActionKindTag::RemoveMitmCa: {
      auto path = with_path("mitm_ca_path");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.remove_certificate(*path);
    }
    case ActionKindTag::RemoveTaviscorHelper:
      co_return co_await host.remove_helper();
    case ActionKindTag::RemoveNetworkExtension:
      co_return co_await host.remove_network_extension();
    case ActionKindTag::RemoveNodeCaSetup: {
      auto path = with_path("node_ca_cert_path");
      if (!path) co_return std::unexpected(path.error());
      co_return co_await host.remove_node_ca_setup(*path);
    }
    case ActionKindTag::RemovePath: {
      auto path = paths.require(kind.logical_path);
      if (!path) co_return std::unexpected(path.error());
      co_return remove_registry_path(platform::env_or_default(context.env), *path);
    }
  }
  co_return Result<void>{};
}

}  // namespace taviscor::delivery

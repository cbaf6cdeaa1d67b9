#pragma once

// What the engine needs of the host application: its set-up and tear-down
// steps, its secret store and its bundle updater. Every operation is an
// awaitable that completes with success or a DeliveryError; implementations
// must be safe to call from several tasks at once. The engine passes host
// errors on unchanged.
//
// The do-nothing implementations complete at once and succeed:
// `NoopSecretStore::get_secret` gives no secret and
// `NoopBundleUpdater::current_bundle_version` gives "0.0.0".

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/manifest.hpp"

namespace taviscor::delivery {

template <class T>
using Task = asio::awaitable<Result<T>>;

class HostActions {
 public:
  virtual ~HostActions() = default;
  [[nodiscard]] virtual Task<void> create_app_log_dir(std::string log_dir) = 0;
  [[nodiscard]] virtual Task<void> remove_app_log_dir(std::string log_dir) = 0;
  [[nodiscard]] virtual Task<void> init_logger(std::string app_name, std::string log_dir) = 0;
  [[nodiscard]] virtual Task<void> remove_logger(std::string app_name, std::string log_dir) = 0;
  [[nodiscard]] virtual Task<void> install_certificate(std::string certificate_path) = 0;
  [[nodiscard]] virtual Task<void> remove_certificate(std::string certificate_path) = 0;
  [[nodiscard]] virtual Task<void> install_helper(std::string helper_bundle_path,
                                                  std::string expected_version) = 0;
  [[nodiscard]] virtual Task<void> remove_helper() = 0;
  [[nodiscard]] virtual Task<void> install_network_extension(std::string app_path) = 0;
  [[nodiscard]] virtual Task<void> remove_network_extension() = 0;
  [[nodiscard]] virtual Task<void> setup_node_ca(std::string certificate_path) = 0;
  [[nodiscard]] virtual Task<void> remove_node_ca_setup(std::string certificate_path) = 0;
  [[nodiscard]] virtual Task<void> apply_settings(std::vector<SettingOp> settings) = 0;
  // Part of the host's interface; no engine operation calls it.
  [[nodiscard]] virtual Task<void> configure_runtime(bool enabled) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  [[nodiscard]] virtual Task<std::optional<std::string>> get_secret(std::string key) = 0;
  // An empty value asks the store to produce and keep a fresh secret of its
  // own: the engine never creates or sees a secret.
  [[nodiscard]] virtual Task<void> put_secret(std::string key, std::string value) = 0;
  [[nodiscard]] virtual Task<void> delete_secret(std::string key) = 0;
};

class BundleUpdater {
 public:
  virtual ~BundleUpdater() = default;
  [[nodiscard]] virtual Task<void> prepare_bundle_update(std::string url,
                                                         std::optional<std::string> signature_url) = 0;
  [[nodiscard]] virtual Task<void> commit_bundle_update() = 0;
  [[nodiscard]] virtual Task<std::string> current_bundle_version() = 0;
};

class NoopHostActions final : public HostActions {
 public:
  Task<void> create_app_log_dir(std::string) override { co_return Result<void>{}; }
  Task<void> remove_app_log_dir(std::string) override { co_return Result<void>{}; }
  Task<void> init_logger(std::string, std::string) override { co_return Result<void>{}; }
  Task<void> remove_logger(std::string, std::string) override { co_return Result<void>{}; }
  Task<void> install_certificate(std::string) override { co_return Result<void>{}; }
  Task<void> remove_certificate(std::string) override { co_return Result<void>{}; }
  Task<void> install_helper(std::string, std::string) override { co_return Result<void>{}; }
  Task<void> remove_helper() override { co_return Result<void>{}; }
  Task<void> install_network_extension(std::string) override { co_return Result<void>{}; }
  Task<void> remove_network_extension() override { co_return Result<void>{}; }
  Task<void> setup_node_ca(std::string) override { co_return Result<void>{}; }
  Task<void> remove_node_ca_setup(std::string) override { co_return Result<void>{}; }
  Task<void> apply_settings(std::vector<SettingOp>) override { co_return Result<void>{}; }
  Task<void> configure_runtime(bool) override { co_return Result<void>{}; }
};

class NoopSecretStore final : public SecretStore {
 public:
  Task<std::optional<std::string>> get_secret(std::string) override {
    co_return Result<std::optional<std::string>>{std::nullopt};
  }
  Task<void> put_secret(std::string, std::string) override { co_return Result<void>{}; }
  Task<void> delete_secret(std::string) override { co_return Result<void>{}; }
};

class NoopBundleUpdater final : public BundleUpdater {
 public:
  Task<void> prepare_bundle_update(std::string, std::optional<std::string>) override {
    co_return Result<void>{};
  }
  Task<void> commit_bundle_update() override { co_return Result<void>{}; }
  Task<std::string> current_bundle_version() override { co_return Result<std::string>{"0.0.0"}; }
};

}  // namespace taviscor::delivery

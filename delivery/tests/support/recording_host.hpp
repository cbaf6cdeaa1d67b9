#pragma once

// Test doubles of the host interfaces: every call is recorded as
// "name(arg, arg)" in one shared log, and any call can be made to fail.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "taviscor/delivery/host.hpp"

namespace taviscor::delivery::testing {

class RecordingHost final : public HostActions, public SecretStore, public BundleUpdater {
 public:
  // Calls named here fail with Platform "injected failure of <name>".
  std::set<std::string> fail;
  std::optional<std::string> stored_secret;
  std::string bundle_version = "0.0.0";
  // Called with each call's name before it is answered.
  std::function<void(const std::string&)> on_call;

  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  Task<void> create_app_log_dir(std::string dir) override { co_return record("create_app_log_dir", {dir}); }
  Task<void> remove_app_log_dir(std::string dir) override { co_return record("remove_app_log_dir", {dir}); }
  Task<void> init_logger(std::string app, std::string dir) override {
    co_return record("init_logger", {app, dir});
  }
  Task<void> remove_logger(std::string app, std::string dir) override {
    co_return record("remove_logger", {app, dir});
  }
  Task<void> install_certificate(std::string path) override {
    co_return record("install_certificate", {path});
  }
  Task<void> remove_certificate(std::string path) override { co_return record("remove_certificate", {path}); }
  Task<void> install_helper(std::string path, std::string version) override {
    co_return record("install_helper", {path, version});
  }
  Task<void> remove_helper() override { co_return record("remove_helper", {}); }
  Task<void> install_network_extension(std::string path) override {
    co_return record("install_network_extension", {path});
  }
  Task<void> remove_network_extension() override { co_return record("remove_network_extension", {}); }
  Task<void> setup_node_ca(std::string path) override { co_return record("setup_node_ca", {path}); }
  Task<void> remove_node_ca_setup(std::string path) override {
    co_return record("remove_node_ca_setup", {path});
  }
  Task<void> apply_settings(std::vector<SettingOp> settings) override {
    std::vector<std::string> args;
    for (const auto& s : settings) args.push_back(s.key + "=" + s.value);
    co_return record("apply_settings", args);
  }
  Task<void> configure_runtime(bool enabled) override {
    co_return record("configure_runtime", {enabled ? "true" : "false"});
  }

  Task<std::optional<std::string>> get_secret(std::string key) override {
    if (auto failed = record("get_secret", {key}); !failed) co_return std::unexpected(failed.error());
    co_return stored_secret;
  }
  Task<void> put_secret(std::string key, std::string value) override {
    auto recorded = record("put_secret", {key, value});
    if (recorded) stored_secret = "made-by-the-store";
    co_return recorded;
  }
  Task<void> delete_secret(std::string key) override { co_return record("delete_secret", {key}); }

  Task<void> prepare_bundle_update(std::string url, std::optional<std::string> signature) override {
    co_return record("prepare_bundle_update", {url, signature.value_or("none")});
  }
  Task<void> commit_bundle_update() override { co_return record("commit_bundle_update", {}); }
  Task<std::string> current_bundle_version() override {
    if (auto failed = record("current_bundle_version", {}); !failed)
      co_return std::unexpected(failed.error());
    co_return bundle_version;
  }

 private:
  Result<void> record(const std::string& name, const std::vector<std::string>& args) {
    std::string call = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) call += (i ? ", " : "") + args[i];
    call += ")";
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (on_call) on_call(name);
    if (fail.contains(name)) return std::unexpected(DeliveryError::platform("injected failure of " + name));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace taviscor::delivery::testing

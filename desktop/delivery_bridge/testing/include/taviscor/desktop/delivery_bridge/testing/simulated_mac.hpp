#pragma once

// A fresh simulated Mac with the application's folders below one root, and
// a delivery host on it with the real helper client and the simulated tools.
// The proxy's certificate and secret steps are not the bridge's: the host has
// none until the user of the Mac hands them over (the shell's tests hand the
// shell's). The helper daemon an installation starts is unloaded at the end.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "release_server.hpp"
#include "taviscor/desktop/delivery_bridge/host.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop::delivery_bridge::testing {

class SimulatedMac {
 public:
  SimulatedMac();
  ~SimulatedMac();

  const std::filesystem::path& root() const { return root_; }
  platform::webview::AppHandle app() const { return app_->handle(); }
  runtime::Runtime& runtime() { return *runtime_; }
  std::shared_ptr<DeliveryHost> host() const { return host_; }
  std::shared_ptr<platform::SimEnv> env() const { return env_; }

  // The development content-delivery server of the build's release, and the
  // host pointed at it.
  tools::ReleaseServer& start_release_server();
  // The helper executable as installed, and the job as loaded.
  bool helper_installed() const;
  bool helper_loaded() const;
  // Certificates trusted in the System keychain, and the login keychain's
  // rendezvous secret (none when absent).
  std::size_t trusted_certificates() const;
  std::optional<std::string> keychain_secret() const;
  // Runs a program of the simulated Mac as root.
  int run_as_root(const std::vector<std::string>& argv) const;

  static std::filesystem::path dev_release_dir();

 private:
  std::filesystem::path root_;
  std::shared_ptr<platform::SimEnv> env_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<platform::webview::App> app_;
  std::shared_ptr<DeliveryHost> host_;
  std::unique_ptr<tools::ReleaseServer> server_;
  std::string tls_dir_;
};

}  // namespace taviscor::desktop::delivery_bridge::testing

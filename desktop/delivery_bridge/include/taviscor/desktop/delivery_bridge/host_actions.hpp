#pragma once

// The desktop's side of the delivery engine's host interfaces, acting on the
// Mac: the log folder and logger, the privileged helper's installation
// through one administrator prompt, the interception CA's trust, the network
// extension and the Node CA environment through the helper, the proxy-mode
// setting, and the rendezvous secret in the helper's keychain.
//
// Every operation does its blocking work (files, prompts, helper exchanges)
// on the host's blocking pool. An operation that cannot act fails with a
// DeliveryError carrying why; none reports success for work it did not do.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/delivery/host.hpp"
#include "taviscor/desktop/delivery_bridge/host.hpp"

namespace taviscor::desktop::delivery_bridge {

inline constexpr std::string_view kHelperJobLabel = "com.taviscor.helper";
inline constexpr std::string_view kHelperJobFile = "/Library/LaunchDaemons/com.taviscor.helper.plist";
inline constexpr std::string_view kHelperSocket = "/var/run/taviscor_helper.sock";

// A value as one single-quoted shell word: 'it'\''s'.
[[nodiscard]] std::string shell_quote(std::string_view value);

// What the install script needs. Paths are as the running system sees them
// (below the root of a simulated Mac).
struct HelperInstallScript {
  std::string installed_helper;  // the executable's installed path
  std::string job_file;
  std::string socket;
  std::string staged_helper;
  std::string staged_sha256;  // what the installed copy must hash to
  std::string mode;           // "prod" or "dev"
  std::string log_dir;        // may be empty
  std::string stdout_log;
  std::string stderr_log;
  std::string privileged_tools_dir;
  std::string security_tool;
  std::optional<std::string> trusted_ca;  // the interception CA to trust in the same prompt
};

// The bash script that installs the staged helper as the launchd job.
[[nodiscard]] std::string helper_install_script(const HelperInstallScript& values);
// The bash script that unloads the job and removes its files.
[[nodiscard]] std::string helper_removal_script(std::string_view job_file, std::string_view socket,
                                                std::string_view installed_helper);

// The release's settings laid on the configuration in memory: the last
// "proxy_mode" that names a mode sets it; other keys are ignored. A value
// naming no mode is refused: the result holds one invalid-input error per
// refused value, quoting it (the host action logs them and still succeeds).
// A null configuration changes nothing.
[[nodiscard]] std::vector<config::DesktopError> apply_release_settings(
    const std::vector<delivery::SettingOp>& settings, config::ConfigState* config);

class DesktopHostActions final : public delivery::HostActions {
 public:
  // `answers`: what the helper told this run's other steps (none: ask it).
  explicit DesktopHostActions(std::shared_ptr<const DeliveryHost> host,
                              std::shared_ptr<HelperAnswers> answers = nullptr);

  delivery::Task<void> create_app_log_dir(std::string log_dir) override;
  delivery::Task<void> remove_app_log_dir(std::string log_dir) override;
  delivery::Task<void> init_logger(std::string app_name, std::string log_dir) override;
  delivery::Task<void> remove_logger(std::string app_name, std::string log_dir) override;
  delivery::Task<void> install_certificate(std::string certificate_path) override;
  delivery::Task<void> remove_certificate(std::string certificate_path) override;
  delivery::Task<void> install_helper(std::string helper_bundle_path, std::string expected_version) override;
  delivery::Task<void> remove_helper() override;
  delivery::Task<void> install_network_extension(std::string app_path) override;
  delivery::Task<void> remove_network_extension() override;
  delivery::Task<void> setup_node_ca(std::string certificate_path) override;
  delivery::Task<void> remove_node_ca_setup(std::string certificate_path) override;
  delivery::Task<void> apply_settings(std::vector<delivery::SettingOp> settings) override;
  delivery::Task<void> configure_runtime(bool enabled) override;

  // Succeeds at once once the helper answered through this value (and its
  // copies); otherwise waits for it. Concurrent callers wait for one check.
  delivery::Task<void> ensure_helper_ready();

  // The same work, blocking the calling thread.
  // `answered_ahead`: the helper answered a Ping during this run already.
  [[nodiscard]] delivery::Result<void> install_helper_blocking(const std::string& source,
                                                               const std::string& version,
                                                               bool answered_ahead = false);
  [[nodiscard]] delivery::Result<void> remove_helper_blocking();
  [[nodiscard]] delivery::Result<void> ensure_helper_ready_blocking();
  // `trusted_ahead`: a lookup of this run found the CA trusted already.
  [[nodiscard]] delivery::Result<void> install_certificate_blocking(const std::string& certificate_path,
                                                                    bool trusted_ahead = false);
  [[nodiscard]] delivery::Result<void> remove_certificate_blocking(const std::string& certificate_path);
  [[nodiscard]] delivery::Result<void> install_network_extension_blocking(const std::string& app_path);
  [[nodiscard]] delivery::Result<void> remove_network_extension_blocking();
  [[nodiscard]] delivery::Result<void> remove_node_ca_setup_blocking(const std::string& certificate_path);
  // `configured_ahead`: whether a lookup of this run found Node.js pointed
  // at it (none: look now).
  void setup_node_ca_blocking(const std::string& certificate_path,
                              std::optional<bool> configured_ahead = std::nullopt);

 private:
  struct ReadyFlag {
    common::Mutex mutex;
    bool ready TAVISCOR_GUARDED_BY(mutex) = false;
  };
  void set_ready(bool ready);

  std::shared_ptr<const DeliveryHost> host_;
  std::shared_ptr<HelperAnswers> answers_;
  std::shared_ptr<ReadyFlag> ready_ = std::make_shared<ReadyFlag>();
};

// The rendezvous secret ("rendezvous_secret") in the console user's login
// keychain, through the helper; other names are accepted and not kept.
class DesktopSecretStore final : public delivery::SecretStore {
 public:
  // `answers` keeps what the helper answered or stored, for the run's
  // publication of the secret (none: nothing kept).
  explicit DesktopSecretStore(std::shared_ptr<const DeliveryHost> host,
                              std::shared_ptr<HelperAnswers> answers = nullptr)
      : host_(std::move(host)), answers_(std::move(answers)) {}
  delivery::Task<std::optional<std::string>> get_secret(std::string key) override;
  delivery::Task<void> put_secret(std::string key, std::string value) override;
  delivery::Task<void> delete_secret(std::string key) override;

  [[nodiscard]] std::optional<std::string> get_secret_blocking(const std::string& key) const;
  [[nodiscard]] delivery::Result<void> put_secret_blocking(const std::string& key,
                                                           const std::string& value) const;
  [[nodiscard]] delivery::Result<void> delete_secret_blocking(const std::string& key) const;

 private:
  void remember_secret(std::optional<std::string> answer) const;

  std::shared_ptr<const DeliveryHost> host_;
  std::shared_ptr<HelperAnswers> answers_;
};

// The application bundle's self-update through the framework's updater:
// `prepare_bundle_update` marks the value prepared; `commit_bundle_update`
// asks the endpoint derived from the manifest URL ("/manifests/" becomes
// "/updater/") for the newer bundle, downloads it (progress logged),
// verifies and installs it, and has the application restart; every failure
// is a Platform error with its fixed text, and the application runs on.
class DesktopBundleUpdater final : public delivery::BundleUpdater {
 public:
  DesktopBundleUpdater(std::shared_ptr<const DeliveryHost> host, std::optional<std::string> manifest_url)
      : host_(std::move(host)), manifest_url_(std::move(manifest_url)) {}
  delivery::Task<void> prepare_bundle_update(std::string url,
                                             std::optional<std::string> signature_url) override;
  delivery::Task<void> commit_bundle_update() override;
  delivery::Task<std::string> current_bundle_version() override;

  // The commit, blocking the calling thread.
  [[nodiscard]] delivery::Result<void> commit_bundle_update_blocking() const;

 private:
  struct PreparedFlag {
    common::Mutex mutex;
    bool prepared TAVISCOR_GUARDED_BY(mutex) = false;
  };
  std::shared_ptr<const DeliveryHost> host_;
  std::optional<std::string> manifest_url_;
  std::shared_ptr<PreparedFlag> prepared_ = std::make_shared<PreparedFlag>();
};

// Starts, on the host's blocking pool, the looks at the machine that the
// plan's host actions take first (the rendezvous secret, the helper's
// answer to a Ping, the CA's trust for "mitm_ca_path", Node.js pointed at
// "node_ca_cert_path" of `active_paths`), so that a run waits on them side
// by side; hands them to `answers`, where this run's adapters take them.
// Each changes nothing; an adapter takes an answer only when it found the
// state in place and otherwise looks again itself. Nothing without a
// runtime. `executor`: where the adapters run.
void start_ahead_lookups(const std::shared_ptr<const DeliveryHost>& host, HelperAnswers& answers,
                         const delivery::ActivePaths& active_paths, const asio::any_io_executor& executor);

// Whether Node.js is pointed at `certificate_path` already: the console
// session's NODE_EXTRA_CA_CERTS, or the export line in the home folder's
// .zshrc. Blocking; the system error when launchctl cannot be run.
[[nodiscard]] std::expected<bool, std::string> node_ca_is_configured(const DeliveryHost& host,
                                                                     const std::string& certificate_path);

// The updater endpoint of a manifest URL: every "/manifests/" replaced by
// "/updater/" (a URL without one is its own endpoint).
[[nodiscard]] std::string updater_endpoint(const std::string& manifest_url);

// The application's version ("0.1.2").
inline constexpr std::string_view kApplicationVersion = "0.1.2";

}  // namespace taviscor::desktop::delivery_bridge

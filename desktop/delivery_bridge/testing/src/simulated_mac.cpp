/*
 * Lays out a temporary root that stands for a Mac, connects a delivery host to it, and answers
 * questions about the Mac by looking at the root again on each call. The constructor builds in
 * order of need: root folder, simulated environment, runtime, webview app, then the host that
 * refers to them. The release server is a separate step, which also points the host's sources at
 * itself, so a test that delivers from it starts it first. Failures during set-up are thrown as
 * exceptions. The destructor undoes the set-up while the root's own tools still exist, and deletes
 * the folders last.
 */
#include "taviscor/desktop/delivery_bridge/testing/simulated_mac.hpp"

#include <stdexcept>

#include "taviscor/extension_host_standin/install.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/webview/context.hpp"
#include "taviscor/platform/webview/plugins.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::delivery_bridge::testing {
namespace fs = std::filesystem;
namespace webview = platform::webview;

namespace {

// Callers build the message before the check runs, so they pass an empty text on success: error()
// may not be called on a result that holds a value.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

fs::path SimulatedMac::dev_release_dir() { return fs::path(TAVISCOR_BINARY_DIR) / "dev-release"; }

SimulatedMac::SimulatedMac() {
  root_ = taviscor::testing::make_temp_dir("delivery-bridge");
  auto laid = sim_macos::lay_out_root(root_);
  require(laid.has_value(), laid ? "" : laid.error());
  // The extension host app where a development helper looks for it.
  auto app_installed =
      extension_host_standin::install_extension_host_standin(root_, {.in_desktop_bundle = false});
  require(app_installed.has_value(), app_installed ? "" : app_installed.error());
  env_ = std::make_shared<platform::SimEnv>(platform::SimEnvOptions{.root = root_});
  runtime_ =
      std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});

  webview::AppContext context =
      webview::desktop_app_context({.dist_dir = root_}, TAVISCOR_DEV_UPDATER_PUBKEY);
  context.host.enabled = false;
  context.paths.root = root_;
  // The self-updater replaces the bundle in the Mac's Applications folder and
  // trusts the development server's certificate.
  tls_dir_ = taviscor::testing::make_temp_dir("delivery-tls");
  // Just the path of cert.pem is handed over here. The file does not exist until
  // start_release_server() makes it.
  webview::Builder builder;
  builder.plugin(webview::updater_plugin(webview::simulated_updater({
      .pubkey = TAVISCOR_DEV_UPDATER_PUBKEY,
      .bundle_dir = root_ / "Applications/Taviscor Desktop.app",
      .ca_file = tls_dir_ + "/cert.pem",
  })));
  auto app = builder.build(std::move(context));
  require(app.has_value(), app ? "" : app.error().message);
  app_.emplace(std::move(*app));

  auto host = std::make_shared<DeliveryHost>(app_->handle());
  host->env = env_;
  // A borrowed pointer: runtime_ stays the owner, so a host kept by a test must not use its
  // runtime once this object is gone.
  host->runtime = runtime_.get();
  host->production = false;
  host->sources.dev_release_dir = dev_release_dir();
  host->runtime_state = std::make_shared<DeliveryRuntimeState>();
  host->config = std::make_shared<config::ConfigState>();
  host->proxy_log_dir = std::make_shared<OptionalText>();
  host->proxy_rendezvous_secret = std::make_shared<OptionalText>();
  host->helper_options.ready_wait = std::chrono::milliseconds(4000);
  host_ = std::move(host);
}

// The unload has to come before the root is removed, because launchctl and the job's plist both
// lie below it. Its exit code is ignored, since many tests never load a helper.
SimulatedMac::~SimulatedMac() {
  if (server_) server_->stop();
  (void)run_as_root({(root_ / "bin/launchctl").string(), "unload",
                     (root_ / "Library/LaunchDaemons/com.taviscor.helper.plist").string()});
  runtime_->shutdown();
  // The environment belongs to the process, so values left here would carry paths of this deleted
  // root into the next test.
  platform::unset_env("TAVISCOR_APP_LOG_DIR");
  platform::unset_env("PIPELINE_CONFIG_PATH");
  platform::unset_env("MITM_WORKER_CONFIG_DIR");
  // A root holds copies of the release's programs: it goes, and the TLS folder too.
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
  if (!tls_dir_.empty()) fs::remove_all(tls_dir_, ec);
}

int SimulatedMac::run_as_root(const std::vector<std::string>& argv) const {
  return taviscor::testing::run_child(argv, {"TAVISCOR_SIM_UID=0"}).exit_code;
}

// The certificate comes first because the server is given its files, and the base URL is read
// after start() has succeeded. The same cert.pem is the server's certificate and the host's CA
// file. The returned reference ends with this object, or with a second call, which replaces the
// server.
tools::ReleaseServer& SimulatedMac::start_release_server() {
  const std::string cert = tls_dir_ + "/cert.pem";
  const std::string key = tls_dir_ + "/key.pem";
  const auto made = taviscor::testing::run_child(
      {TAVISCOR_PYTHON,
       std::string(TAVISCOR_SOURCE_DIR) + "/delivery/tests/fixtures/make_delivery_fixtures.py", "tls-cert",
       cert, key},
      {});
  require(made.exit_code == 0, "tls-cert: " + made.stderr_text);
  server_ = std::make_unique<tools::ReleaseServer>(tools::ReleaseServerOptions{
      .release_dir = dev_release_dir(),
      .signing_key = TAVISCOR_DEV_SIGNING_KEY_FILE,
      .tls_certificate_file = cert,
      .tls_key_file = key,
  });
  auto started = server_->start();
  require(started.has_value(), started ? "" : started.error());
  host_->sources.dev_base_url = server_->manifest_base_url();
  host_->sources.ca_file = cert;
  return *server_;
}

bool SimulatedMac::helper_installed() const {
  return fs::exists(root_ / "Library/PrivilegedHelperTools/com.taviscor.helper");
}

// An unreadable state counts as not loaded. A missing "launchd" or "jobs" member becomes null in
// this local copy, and contains() is false on null.
bool SimulatedMac::helper_loaded() const {
  auto state = sim_macos::read_state(root_);
  return state && (*state)["launchd"]["jobs"].contains("com.taviscor.helper");
}

// The keychain is found by the end of its name, so a name with a folder in front matches as well.
// No state, no such keychain and no certificates all give 0.
std::size_t SimulatedMac::trusted_certificates() const {
  auto state = sim_macos::read_state(root_);
  if (!state) return 0;
  for (const auto& [name, keychain] : (*state)["keychains"].items()) {
    if (name.ends_with("System.keychain"))
      return keychain.value("certificates", nlohmann::json::array()).size();
  }
  return 0;
}

// Searches the keychains in turn and returns the first match. An entry without a password gives an
// empty string, which differs from no entry at all.
std::optional<std::string> SimulatedMac::keychain_secret() const {
  auto state = sim_macos::read_state(root_);
  if (!state) return std::nullopt;
  for (const auto& [name, keychain] : (*state)["keychains"].items()) {
    for (const auto& item : keychain.value("generic_passwords", nlohmann::json::array())) {
      if (item.value("service", "") == "com.taviscor.rendezvous_secret") return item.value("password", "");
    }
  }
  return std::nullopt;
}

}  // namespace taviscor::desktop::delivery_bridge::testing

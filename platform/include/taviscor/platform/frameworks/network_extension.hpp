#pragma once

// Transparent proxy configurations: the system keeps each application's
// saved configurations; an application loads them, changes one, saves it,
// and starts or stops its tunnel. The connection status changes on its own
// as the provider connects, and observers hear of each change.
//
//   auto prefs = platform::make_simulated_transparent_proxy_preferences(env, bundle);
//   prefs->load_all([&](auto managers) { ... });        // on the framework's thread
//   manager->enabled = true;
//   prefs->save(manager, [&](auto saved) { ... });
//   auto started = prefs->start_tunnel(manager);         // connecting, then connected
//
// Completions run on the framework's own thread, one at a time, in order;
// callers hop to their main queue where they need to. On the simulated Mac
// the configurations live in the machine's state (its nehelper service).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/frameworks/framework_error.hpp"
#include "taviscor/platform/frameworks/run_loop.hpp"

namespace taviscor::platform {

// The system's connection status numbers.
enum class VpnStatus : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// A tunnel provider's protocol configuration.
struct TunnelProviderProtocol {
  std::string provider_bundle_identifier;
  std::string server_address;
  nlohmann::json provider_configuration = nlohmann::json::object();  // text keys to values
  friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

// A protocol configuration of another kind, kept as it was saved.
struct OtherProtocol {
  nlohmann::json saved;
  friend bool operator==(const OtherProtocol&, const OtherProtocol&) = default;
};

using ProtocolConfiguration = std::variant<TunnelProviderProtocol, OtherProtocol>;

// One transparent proxy configuration (a manager). A new one has no
// identifier until it is saved.
struct TransparentProxyManager {
  std::string identifier;
  std::optional<ProtocolConfiguration> protocol;
  std::optional<std::string> localized_description;
  bool enabled = false;
};

using ManagerPtr = std::shared_ptr<TransparentProxyManager>;

template <typename T>
using Completion = std::function<void(std::expected<T, FrameworkError>)>;

using ObserverId = std::uint64_t;

class TransparentProxyPreferences {
 public:
  virtual ~TransparentProxyPreferences() = default;
  // Every saved configuration of this application, in the order saved.
  virtual void load_all(Completion<std::vector<ManagerPtr>> done) = 0;
  // Saves `manager` (a new one gets its identifier).
  virtual void save(ManagerPtr manager, Completion<void> done) = 0;
  // Reads `manager` back from the saved preferences.
  virtual void load(ManagerPtr manager, Completion<void> done) = 0;
  // Starts the tunnel of a saved, enabled configuration; does not wait for it to connect.
  [[nodiscard]] virtual std::expected<void, FrameworkError> start_tunnel(const ManagerPtr& manager) = 0;
  virtual void stop_tunnel(const ManagerPtr& manager) = 0;
  // The connection's status now (invalid for an unsaved configuration).
  [[nodiscard]] virtual VpnStatus status(const ManagerPtr& manager) = 0;
  // Runs `changed` on `queue` whenever the connection's status changes,
  // until `remove_observer`.
  virtual ObserverId observe_status(ManagerPtr manager, MainQueue& queue, std::function<void()> changed) = 0;
  virtual void remove_observer(ObserverId id) = 0;
};

// The system's preferences of the application whose bundle is `main_bundle`:
// this system keeps none, so every call fails.
[[nodiscard]] std::unique_ptr<TransparentProxyPreferences> make_transparent_proxy_preferences(
    std::filesystem::path main_bundle);

// The simulated Mac's preferences of that application, kept in its state
// through `env` (the simulated Mac's). Destroy it after its queues have
// stopped running.
[[nodiscard]] std::unique_ptr<TransparentProxyPreferences> make_simulated_transparent_proxy_preferences(
    Env& env, std::filesystem::path main_bundle);

}  // namespace taviscor::platform

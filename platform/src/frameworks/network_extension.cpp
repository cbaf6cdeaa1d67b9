/*
 * Loads, saves, starts, stops and watches proxy configurations by running the nehelper tool and
 * reading its JSON answers. load_all, save and load are posted to one worker thread, which runs
 * them in turn and calls their completions itself; start_tunnel, stop_tunnel and status run the
 * tool on the caller's thread and block until it answers. A manager is tied to its stored
 * configuration by its identifier, and an empty one means nothing is stored yet. Observers sit in
 * a map under a mutex, and a self-renewing timer on the worker compares their statuses and posts
 * changes to each observer's queue.
 */
#include "taviscor/platform/frameworks/network_extension.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "service_call.hpp"
#include "taviscor/platform/frameworks/bundle.hpp"
#include "taviscor/platform/tool_paths.hpp"

namespace taviscor::platform {
namespace {

using nlohmann::json;

constexpr std::string_view kService = platform::tools::nehelper;
constexpr std::string_view kDomain = "NEConfigurationErrorDomain";
// Used for the one start failure found without asking the service; errors that come through call()
// fall back to kDomain instead.
constexpr std::string_view kVpnDomain = "NEVPNErrorDomain";
// How often observed connections are asked for their status.
constexpr std::chrono::milliseconds kStatusPoll{150};

// Inverse of from_json_into. An absent description or protocol is written as an explicit null,
// which reads back as absent, while an empty description stays an empty string.
json to_json(const TransparentProxyManager& manager) {
  json out = {{"id", manager.identifier}, {"enabled", manager.enabled}};
  out["localized_description"] =
      manager.localized_description ? json(*manager.localized_description) : json();
  if (!manager.protocol) {
    out["protocol"] = nullptr;
  } else if (const auto* tunnel = std::get_if<TunnelProviderProtocol>(&*manager.protocol)) {
    out["protocol"] = {{"type", "tunnel_provider"},
                       {"provider_bundle_identifier", tunnel->provider_bundle_identifier},
                       {"server_address", tunnel->server_address},
                       {"provider_configuration", tunnel->provider_configuration}};
  } else {
    // A protocol of another type goes back exactly as it was read, so saving a manager does not
    // lose settings this code does not understand.
    out["protocol"] = std::get<OtherProtocol>(*manager.protocol).saved;
  }
  return out;
}

// Overwrites the manager in place, so holders of the same shared pointer see the new values.
// Values missing from the service's entry are reset, not kept: no "enabled" gives false.
void from_json_into(const json& in, TransparentProxyManager& manager) {
  manager.identifier = in.value("id", "");
  manager.enabled = in.value("enabled", false);
  const auto& description = in["localized_description"];
  manager.localized_description =
      description.is_string() ? std::optional(description.get<std::string>()) : std::nullopt;
  const auto& protocol = in["protocol"];
  if (!protocol.is_object()) {
    manager.protocol.reset();
  } else if (protocol.value("type", "") == "tunnel_provider") {
    TunnelProviderProtocol tunnel;
    tunnel.provider_bundle_identifier = protocol.value("provider_bundle_identifier", "");
    tunnel.server_address = protocol.value("server_address", "");
    // A provider configuration that is not an object is ignored, and the tunnel keeps its default
    // one.
    if (protocol.contains("provider_configuration") && protocol["provider_configuration"].is_object()) {
      tunnel.provider_configuration = protocol["provider_configuration"];
    }
    manager.protocol = std::move(tunnel);
  } else {
    // The whole object is kept, its "type" included, because to_json writes it back as it stands.
    manager.protocol = OtherProtocol{protocol};
  }
}

// The simulated Mac's nehelper keeps the configurations; one worker thread
// talks to it for the asynchronous calls and watches observed connections.
class SimTransparentProxyPreferences final : public TransparentProxyPreferences {
 public:
  SimTransparentProxyPreferences(Env& env, std::string owner)
      : env_(env), owner_(std::move(owner)), worker_thread_([this] { (void)worker_.run(); }) {}

  ~SimTransparentProxyPreferences() override {
    // quit must come before join, since run() returns only after a quit code is set. Work already
    // running is finished first; work still queued is dropped, so its completion is not called.
    worker_.quit(0);
    worker_thread_.join();
  }

  void load_all(Completion<std::vector<ManagerPtr>> done) override {
    worker_.post([this, done = std::move(done)] {
      auto answer = call({"load-all", owner_});
      if (!answer) return done(std::unexpected(std::move(answer).error()));
      std::vector<ManagerPtr> managers;
      // An answer without "configurations" yields null here, which iterates zero times: the caller
      // gets an empty list, not an error.
      for (const json& entry : (*answer)["configurations"]) {
        auto manager = std::make_shared<TransparentProxyManager>();
        from_json_into(entry, *manager);
        managers.push_back(std::move(manager));
      }
      done(std::move(managers));
    });
  }

  void save(ManagerPtr manager, Completion<void> done) override {
    // What is saved is the manager as it is now, not when the worker gets to it.
    const std::string input = to_json(*manager).dump();
    // The shared pointer is captured so that the manager lives until the answer comes and can
    // receive its identifier.
    worker_.post([this, manager = std::move(manager), input, done = std::move(done)] {
      auto answer = call({"save", owner_}, input);
      if (!answer) return done(std::unexpected(std::move(answer).error()));
      // The service chooses the identifier of a new configuration. From here on load, start_tunnel
      // and the status rounds can name it.
      manager->identifier = (*answer)["configuration"].value("id", "");
      done({});
    });
  }

  void load(ManagerPtr manager, Completion<void> done) override {
    // The identifier is taken at the call, as save does with its input, so a later change by the
    // caller does not redirect this load.
    const std::string id = manager->identifier;
    worker_.post([this, manager = std::move(manager), id, done = std::move(done)] {
      // Checked on the worker rather than at the call, so the completion runs on the same thread
      // for this failure as for the others.
      if (id.empty())
        return done(std::unexpected(FrameworkError{std::string(kDomain), 1, "The configuration is invalid"}));
      auto answer = call({"load", owner_, id});
      if (!answer) return done(std::unexpected(std::move(answer).error()));
      from_json_into((*answer)["configuration"], *manager);
      done({});
    });
  }

  std::expected<void, FrameworkError> start_tunnel(const ManagerPtr& manager) override {
    // Without an identifier there is nothing to name to the service, so the call fails here
    // without running the tool.
    if (manager->identifier.empty()) {
      return std::unexpected(FrameworkError{std::string(kVpnDomain), 1, "The VPN configuration is invalid"});
    }
    auto answer = call({"start", owner_, manager->identifier});
    if (!answer) return std::unexpected(std::move(answer).error());
    return {};
  }

  void stop_tunnel(const ManagerPtr& manager) override {
    if (manager->identifier.empty()) return;
    (void)call({"stop", owner_, manager->identifier});
  }

  VpnStatus status(const ManagerPtr& manager) override { return status_of(manager->identifier); }

  // The first round tells the status once, whatever it is: a change between
  // the caller's own reading and the registration is never missed.
  ObserverId observe_status(ManagerPtr manager, MainQueue& queue, std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    const ObserverId id = next_observer_++;
    // The queue is kept as a plain pointer, so it must outlive the registration. The empty last
    // status is what makes the first round report.
    observers_.emplace(id, Observer{std::move(manager), &queue, std::move(changed), std::nullopt});
    // One chain of rounds serves all observers. Starting another for a second observer would
    // double the polling.
    if (!watching_) {
      watching_ = true;
      worker_.post_after(kStatusPoll, [this] { watch(); });
    }
    return id;
  }

  void remove_observer(ObserverId id) override {
    std::lock_guard lock(mutex_);
    // Only the map entry goes: a notice already posted to the observer's queue is not withdrawn.
    observers_.erase(id);
  }

 private:
  struct Observer {
    // Its identifier is read at each round: a configuration saved after the
    // registration is followed from then on. (Only this worker writes it.)
    ManagerPtr manager;
    MainQueue* queue = nullptr;
    std::function<void()> changed;
    std::optional<VpnStatus> last;  // none before the first round
  };

  std::expected<json, FrameworkError> call(const std::vector<std::string>& args,
                                           std::string_view input = {}) {
    return internal::call_service(env_, kService, args, input, kDomain);
  }

  VpnStatus status_of(const std::string& identifier) {
    // A configuration that was never saved is invalid by definition, and so is one whose status
    // the service fails to give; callers cannot tell the two apart.
    if (identifier.empty()) return VpnStatus::invalid;
    auto answer = call({"status", owner_, identifier});
    if (!answer) return VpnStatus::invalid;
    return static_cast<VpnStatus>(answer->value("status", 0));
  }

  // One round over the observed connections; the service is asked outside
  // the lock, and an observer removed meanwhile hears nothing.
  void watch() {
    std::map<ObserverId, std::string> identifiers;
    {
      std::lock_guard lock(mutex_);
      // The test and the reset of watching_ share one lock with observe_status. A new observer is
      // therefore either seen by this round or finds watching_ false and starts a new chain.
      if (observers_.empty()) {
        watching_ = false;
        return;
      }
      for (const auto& [id, observer] : observers_) identifiers.emplace(id, observer.manager->identifier);
    }
    // Keyed by identifier, not by observer: three observers of one configuration cost one run of
    // the tool per round.
    std::map<std::string, VpnStatus> now;
    for (const auto& [id, identifier] : identifiers) {
      if (!now.contains(identifier)) now.emplace(identifier, status_of(identifier));
    }
    {
      std::lock_guard lock(mutex_);
      // The live map is walked again, not the copy, so observers removed during the calls are
      // skipped.
      for (auto& [id, observer] : observers_) {
        auto found = now.find(observer.manager->identifier);
        // An identifier that was not asked about, because the observer or its saved id is newer
        // than the copy, waits for the next round. An empty last equals no status, so a first
        // reading always passes.
        if (found == now.end() || found->second == observer.last) continue;
        // Remembered before posting, so an unchanged status stays quiet next round. A status that
        // changes and changes back between two rounds is not reported.
        observer.last = found->second;
        observer.queue->post(observer.changed);
      }
    }
    // The next round is timed from the end of this one, so slow answers stretch the interval
    // instead of piling up rounds.
    worker_.post_after(kStatusPoll, [this] { watch(); });
  }

  // Held by reference and used from the worker and from callers' threads, so it must outlive this
  // object.
  Env& env_;
  const std::string owner_;
  std::mutex mutex_;
  std::map<ObserverId, Observer> observers_;  // guarded by mutex_
  ObserverId next_observer_ = 1;              // guarded by mutex_
  bool watching_ = false;                     // guarded by mutex_
  RunLoop worker_;
  // Declared last because members are built in this order: the thread starts running worker_ at
  // once and needs the rest to exist.
  std::thread worker_thread_;
};

// Where the system has no network extensions: every call fails.
class NoTransparentProxyPreferences final : public TransparentProxyPreferences {
 public:
  // Shared by the failing calls below, which run their completions directly on the caller's
  // thread, before returning.
  static FrameworkError unsupported() {
    return FrameworkError{std::string(kDomain), 1, "Network extensions are not supported on this system"};
  }
  void load_all(Completion<std::vector<ManagerPtr>> done) override { done(std::unexpected(unsupported())); }
  void save(ManagerPtr, Completion<void> done) override { done(std::unexpected(unsupported())); }
  void load(ManagerPtr, Completion<void> done) override { done(std::unexpected(unsupported())); }
  std::expected<void, FrameworkError> start_tunnel(const ManagerPtr&) override {
    return std::unexpected(unsupported());
  }
  void stop_tunnel(const ManagerPtr&) override {}
  VpnStatus status(const ManagerPtr&) override { return VpnStatus::invalid; }
  // The simulated preferences number their observers from 1, so 0 does not match a registration of
  // theirs.
  ObserverId observe_status(ManagerPtr, MainQueue&, std::function<void()>) override { return 0; }
  void remove_observer(ObserverId) override {}
};

}  // namespace

std::unique_ptr<TransparentProxyPreferences> make_transparent_proxy_preferences(std::filesystem::path) {
  return std::make_unique<NoTransparentProxyPreferences>();
}

// The owner is sent with each request. Without a bundle identifier the folder name stands in: a
// bundle at /Applications/Demo.app is then known as "Demo.app".
std::unique_ptr<TransparentProxyPreferences> make_simulated_transparent_proxy_preferences(
    Env& env, std::filesystem::path main_bundle) {
  // Each application sees its own configurations, as the system keeps them.
  std::string owner =
      bundle_info_string(env, main_bundle, "CFBundleIdentifier").value_or(main_bundle.filename().string());
  return std::make_unique<SimTransparentProxyPreferences>(env, std::move(owner));
}

}  // namespace taviscor::platform

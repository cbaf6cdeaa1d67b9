#pragma once

// System extensions: an application asks the system to activate (or
// deactivate) an extension packaged in its bundle, and hears the outcome
// through a delegate on the queue it named.
//
//   auto manager = platform::make_simulated_system_extension_manager(env, bundle);
//   manager->submit({ExtensionRequestKind::activation, "com.x.extension"}, main_queue, delegate);
//   // later, on main_queue: delegate->needs_user_approval(...), then
//   // did_finish(..., 0) or did_fail(..., error)
//
// On the simulated Mac the requests go to its sysextd service, which keeps
// the activated extensions in the machine's state and can be told to ask
// for the user's approval, deny, fail, or complete only after a restart
// (platform/sim_macos/README.md).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/frameworks/framework_error.hpp"
#include "taviscor/platform/frameworks/run_loop.hpp"

namespace taviscor::platform {

enum class ExtensionRequestKind : std::uint8_t { activation, deactivation };

struct ExtensionRequest {
  ExtensionRequestKind kind = ExtensionRequestKind::activation;
  std::string identifier;  // the extension's bundle identifier
};

// The system's result numbers of a finished request.
inline constexpr std::int64_t kExtensionRequestCompleted = 0;
inline constexpr std::int64_t kExtensionRequestWillCompleteAfterReboot = 1;

enum class ReplacementAction : std::uint8_t { cancel, replace };

struct ExtensionProperties {
  std::string bundle_identifier;
  std::string bundle_short_version;
};

// Told what becomes of a request, always on the request's queue. A request
// ends with exactly one of did_finish and did_fail.
class ExtensionRequestDelegate {
 public:
  virtual ~ExtensionRequestDelegate() = default;
  // An extension of another version is installed: replace it or cancel.
  virtual ReplacementAction action_for_replacing(const ExtensionRequest& request,
                                                 const ExtensionProperties& existing,
                                                 const ExtensionProperties& replacement) = 0;
  // The system waits for the user to approve the extension.
  virtual void needs_user_approval(const ExtensionRequest& request) = 0;
  virtual void did_finish(const ExtensionRequest& request, std::int64_t result) = 0;
  virtual void did_fail(const ExtensionRequest& request, const FrameworkError& error) = 0;
};

class SystemExtensionManager {
 public:
  virtual ~SystemExtensionManager() = default;
  // Submits `request`; the delegate hears of it on `queue`. Both must
  // outlive the request, or the queue must stop running first.
  virtual void submit(ExtensionRequest request, MainQueue& queue,
                      std::shared_ptr<ExtensionRequestDelegate> delegate) = 0;
};

// The system's manager for the application whose bundle is `main_bundle`
// (where the system finds the packaged extensions): this system has no
// extensions, so every request fails.
[[nodiscard]] std::unique_ptr<SystemExtensionManager> make_system_extension_manager(
    std::filesystem::path main_bundle);

// The simulated Mac's manager for that application, through `env` (the
// simulated Mac's). Destroy it after its queues have stopped running.
[[nodiscard]] std::unique_ptr<SystemExtensionManager> make_simulated_system_extension_manager(
    Env& env, std::filesystem::path main_bundle);

}  // namespace taviscor::platform

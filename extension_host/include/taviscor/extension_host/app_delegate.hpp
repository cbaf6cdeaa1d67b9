#pragma once

// The command-line flow of the extension host app: the privileged helper
// runs it in the console user's session with "--start-proxy" or
// "--stop-proxy"; it activates the packaged system extension, writes and
// starts (or stops) the transparent proxy configuration, prints one line and
// ends with status 0 or 1. Without a command the app only runs its window.
//
//   platform::RunLoop loop;
//   auto app = std::make_shared<AppDelegate>(AppDelegate::Services{..., .exit = [&](int s) { loop.quit(s);
//   }}); loop.post([&] { app->application_did_finish_launching(arguments); }); return loop.run();

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "taviscor/extension_host/extension_bundle.hpp"
#include "taviscor/extension_host/provider_configuration.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/frameworks/network_extension.hpp"
#include "taviscor/platform/frameworks/system_extensions.hpp"

namespace taviscor::extension_host {

inline constexpr std::string_view kStartProxyArgument = "--start-proxy";
inline constexpr std::string_view kStopProxyArgument = "--stop-proxy";
inline constexpr std::string_view kDeactivateArgument = "--deactivate-extension";
// The name a configuration created here is given.
inline constexpr std::string_view kDisplayName = "Taviscor";

enum class Command : std::uint8_t { start, stop, deactivate, none };

// The command of the arguments (the program's path among them): each is
// matched as a whole text, the start first, then the stop, then the
// deactivation.
[[nodiscard]] Command command_from_arguments(std::span<const std::string> arguments);

// Created with make_shared: the requests it submits hold it.
class AppDelegate final : public platform::ExtensionRequestDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  struct Services {
    platform::Env& env;
    platform::MainQueue& main_queue;
    platform::SystemExtensionManager& extensions;
    platform::TransparentProxyPreferences& preferences;
    std::filesystem::path main_bundle;
    // Writes one line (a line end is added) to standard output or error.
    std::function<void(std::string_view line, bool to_error)> print;
    // Ends the process with this status; nothing runs after it.
    std::function<void(int status)> exit;
  };

  explicit AppDelegate(Services services) : services_(std::move(services)) {}

  // Reads the arguments and starts their command; gives the command.
  Command application_did_finish_launching(std::vector<std::string> arguments);

  void handle_proxy_command(bool enable);
  void deactivate_extension();

  platform::ReplacementAction action_for_replacing(const platform::ExtensionRequest& request,
                                                   const platform::ExtensionProperties& existing,
                                                   const platform::ExtensionProperties& replacement) override;
  void needs_user_approval(const platform::ExtensionRequest& request) override;
  void did_finish(const platform::ExtensionRequest& request, std::int64_t result) override;
  void did_fail(const platform::ExtensionRequest& request, const platform::FrameworkError& error) override;

 private:
  // The packaged extension's bundle, looked up once; a failed lookup ends
  // the process with its fatal text.
  const ExtensionBundle* extension_bundle();
  void submit(platform::ExtensionRequestKind kind);
  void start_tunnel(platform::ManagerPtr manager);
  void stop_tunnel(platform::ManagerPtr manager);
  // Prints the one final line and ends with `status`; later calls do nothing.
  void finish(std::string_view line, int status, bool to_error = false);
  void say(std::string_view line);

  Services services_;
  std::vector<std::string> arguments_;
  std::optional<ExtensionBundle> extension_bundle_;
  std::atomic<bool> finished_{false};
};

}  // namespace taviscor::extension_host

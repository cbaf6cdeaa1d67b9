// Taviscor: the extension host app. With "--start-proxy", "--stop-proxy" or
// "--deactivate-extension" it runs that command and ends (one line on
// standard output, status 0 or 1); without one it shows its window.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/extension_host/app_delegate.hpp"
#include "taviscor/extension_host/view_controller.hpp"
#include "taviscor/platform/frameworks/bundle.hpp"
#include "taviscor/platform/frameworks/system_log.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace eh = taviscor::extension_host;
namespace platform = taviscor::platform;

namespace {

constexpr const char* kProcessName = "Taviscor";
constexpr const char* kIdentifier = "com.taviscor.desktop.host";

void print_line(std::string_view line, bool to_error) {
  std::FILE* stream = to_error ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

struct Frameworks {
  std::unique_ptr<platform::SystemExtensionManager> extensions;
  std::unique_ptr<platform::TransparentProxyPreferences> preferences;
};

// The simulated Mac's frameworks when the app runs on it, else the system's.
Frameworks frameworks_for(platform::Env& env, const std::filesystem::path& bundle,
                          const std::optional<std::filesystem::path>& simulated_root) {
  if (simulated_root) {
    return {platform::make_simulated_system_extension_manager(env, bundle),
            platform::make_simulated_transparent_proxy_preferences(env, bundle)};
  }
  return {platform::make_system_extension_manager(bundle),
          platform::make_transparent_proxy_preferences(bundle)};
}

int run_command(platform::Env& env, const std::filesystem::path& bundle,
                const std::optional<std::filesystem::path>& simulated_root,
                std::vector<std::string> arguments) {
  platform::RunLoop loop;
  auto [extensions, preferences] = frameworks_for(env, bundle, simulated_root);
  auto app = std::make_shared<eh::AppDelegate>(eh::AppDelegate::Services{
      .env = env,
      .main_queue = loop,
      .extensions = *extensions,
      .preferences = *preferences,
      .main_bundle = bundle,
      .print = print_line,
      .exit = [&loop](int status) { loop.quit(status); },
  });
  loop.post([&] { (void)app->application_did_finish_launching(std::move(arguments)); });
  return loop.run();
}

int run_window(platform::Env& env, const std::filesystem::path& bundle,
               const std::optional<std::filesystem::path>& simulated_root) {
  platform::ControlWindowOptions options;
  options.title = "Taviscor";
  options.identifier = kIdentifier;
  options.page_dir = bundle / "Contents/Resources/window";
  options.env = &env;
  // On the simulated Mac the app's folders (the window's addresses file)
  // live below its root, as the desktop application's do.
  if (simulated_root) options.data_root = *simulated_root;
  auto window = platform::make_control_window_app(options);
  if (!window) {
    print_line("Failed to show the window: " + window.error(), true);
    return 1;
  }
  auto [extensions, preferences] = frameworks_for(env, bundle, simulated_root);
  auto& app = **window;
  auto controller = std::make_shared<eh::ViewController>(
      eh::ViewController::Outlets{app.status_indicator(), app.status_spinner(), app.start_button(),
                                  app.stop_button(), app.log_text_view()},
      eh::ViewController::Services{
          .env = env,
          .main_queue = app.main_queue(),
          .extensions = *extensions,
          .preferences = *preferences,
          .main_bundle = bundle,
          .log = [&env](std::string_view message) { platform::system_log(env, kProcessName, message); },
          .fatal =
              [&app](std::string_view message) {
                print_line(message, true);
                app.quit(1);
              },
      });
  const int status = app.run(*controller);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto simulated_root = platform::simulated_root_from_environment();
  auto env = platform::process_env_from_environment();
  std::vector<std::string> arguments(argv, argv + argc);
  const auto bundle = platform::main_bundle_path(*env);
  if (!bundle) {
    print_line("Failed to find the application bundle", true);
    return 1;
  }
  if (eh::command_from_arguments(arguments) == eh::Command::none)
    return run_window(*env, *bundle, simulated_root);
  return run_command(*env, *bundle, simulated_root, std::move(arguments));
}

#pragma once

// The shell's holder of the proxy lifecycle and the services it points at.

#include <memory>
#include <vector>

#include "taviscor/desktop/proxy/proxy_lifecycle.hpp"
#include "taviscor/desktop/shell/app_services.hpp"
#include "taviscor/helper/client.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

struct ProxyControl {
  // Built by the setup step on the program's environment.
  ProxyControl(const platform::webview::AppHandle& app, const AppServices& services);

  std::shared_ptr<platform::Env> env;
  helper::HelperClient helper;
  proxy::EnvSidecarLauncher launcher;
  proxy::SteadyWaitClock clock;
  std::unique_ptr<proxy::ProxyLifecycle> lifecycle;

 private:
  std::shared_ptr<config::ConfigState> config_;
};

}  // namespace taviscor::desktop

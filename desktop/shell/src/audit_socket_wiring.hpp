#pragma once

// The audit socket server as the shell starts and stops it.

#include <filesystem>

#include "taviscor/desktop/shell/app_services.hpp"

namespace taviscor::desktop {

// Opens the audit socket at `socket` now and starts accepting on the
// application's runtime, with the services it needs taken from the record;
// the running server goes into its slot. A set-up failure is logged and the
// start-up goes on.
void start_audit_socket(AppServices& services, const std::filesystem::path& socket, bool production);

// Closes the audit socket's listener and removes its file, when it runs.
void stop_audit_socket(const AppServices& services);

}  // namespace taviscor::desktop

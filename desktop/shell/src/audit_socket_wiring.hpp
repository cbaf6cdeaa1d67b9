#pragma once

// The audit socket server as the shell starts and stops it.

#include <chrono>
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

// How long a normal shutdown waits for answered audits to be stored: the
// write queue's bound takes well under a second to write.
inline constexpr std::chrono::milliseconds kAuditWritesDeadline{5'000};

// At shutdown, after the listener is closed and the sidecar is gone: no
// further request is answered, and the audits already answered are stored
// (waiting at most kAuditWritesDeadline; what is left is logged). Blocks.
void finish_audit_writes(const AppServices& services);

// Development mode only, for trying the audit socket with the stand-in
// sidecar while no proxy is started (the proxy start is what hands the secret
// to the sidecar and loads the detection engine); production ignores both:
//   TAVISCOR_DEV_RENDEZVOUS_SECRET: the rendezvous secret to hold in place
//     of the generated one (empty: none, so content is plain base64);
//   TAVISCOR_DEV_LOAD_PIPELINE=1: load the detection engine at start-up with
//     the configured switches, as the proxy start does.
void apply_development_rendezvous_secret(const AppServices& services, bool production);
void start_development_pipeline(const AppServices& services, const platform::webview::PathResolver& paths,
                                bool production);

}  // namespace taviscor::desktop

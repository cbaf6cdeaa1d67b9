#pragma once

// The audit socket server as the shell starts and stops it.

#include <filesystem>
#include <memory>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

// The running audit socket server, kept in the application's state so that
// the shutdown can close it.
struct AuditSocketState {
  std::shared_ptr<platform::Env> env;  // what the server runs on, kept alive with it
  std::shared_ptr<audit::AuditServer> server;
};

// Opens the audit socket at `socket` now and starts accepting on the
// application's runtime, with the services it needs taken from the
// application's state. A set-up failure is logged and the start-up goes on.
void start_audit_socket(const platform::webview::AppHandle& app, const std::shared_ptr<platform::Env>& env,
                        const std::filesystem::path& socket, bool production);

// Closes the audit socket's listener and removes its file, when it runs.
void stop_audit_socket(const platform::webview::AppHandle& app);

// Development mode only, for trying the audit socket with the stand-in
// sidecar while no proxy is started (the proxy start is what hands the secret
// to the sidecar and loads the detection engine); production ignores both:
//   TAVISCOR_DEV_RENDEZVOUS_SECRET: the rendezvous secret to hold in place
//     of the generated one (empty: none, so content is plain base64);
//   TAVISCOR_DEV_LOAD_PIPELINE=1: load the detection engine at start-up with
//     the configured switches, as the proxy start does.
void apply_development_rendezvous_secret(const platform::webview::AppHandle& app, bool production);
void start_development_pipeline(const platform::webview::AppHandle& app, bool production);

}  // namespace taviscor::desktop

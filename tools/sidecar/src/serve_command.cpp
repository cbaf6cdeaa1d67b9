// `sidecar all` (also `sidecar serve`): the stand-in sidecar as the desktop
// application starts it.
//
//   sidecar all --lb-port 8080 --rendezvous-url URL --use-rendezvous false
//               --prod-mode true|false --mode regular --db-path PATH
//
// It answers "pong" on the proxy control socket
// (TAVISCOR_PROXY_CONTROL_SOCKET_PATH), listens on 127.0.0.1 at the
// --lb-port as an HTTP proxy that answers the readiness probe
// (TAVISCOR_PROXY_PROBE_HOST and TAVISCOR_PROXY_PROBE_PATH) with "pong" and
// turns every other request with a body into one inline audit request on
// TAVISCOR_AUDIT_SOCKET_PATH, answering with the reply; it subscribes to the
// policy control socket (TAVISCOR_POLICY_SOCKET_PATH) once that exists,
// prints one line per snapshot and enforces the last one it accepted. It
// runs until it is killed.
//
// Enforcement: every proxied request other than the readiness probe is a
// plain_network_request of its target's host and, when the client names it
// in the header X-Taviscor-Source-App, of that app (a real sidecar learns
// the app from the connection; this one is told). A request the policy
// blocks is answered 403 with {"policy": decision} and never audited; every
// answer carries the decision in the header X-Taviscor-Policy (none until
// a snapshot is in force).
//
// Fault switches (TAVISCOR_SIDECAR_FAULT): "no-pong" (the control socket
// closes without an answer), "slow-pong" (no answer before
// TAVISCOR_SIDECAR_SLOW_PONG_MS, default 2000, have passed since the start),
// "crash-after-start" (ends abruptly right after its first pong).

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../stand_in_http/http_request.hpp"
#include "taviscor/protocol/payload_envelope.hpp"
#include "taviscor/sidecar/audit_exchange.hpp"
#include "taviscor/sidecar/commands.hpp"
#include "taviscor/sidecar/frame_client.hpp"
#include "taviscor/sidecar/policy_enforcement.hpp"
#include "taviscor/sidecar/policy_subscription.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::sidecar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: sidecar all --lb-port PORT --rendezvous-url URL --use-rendezvous true|false --prod-mode "
    "true|false "
    "--mode regular --db-path PATH\n";

struct ServeOptions {
  std::uint16_t port = 0;
  std::string db_path;
  bool production = true;
};

std::expected<ServeOptions, std::string> parse_options(std::span<const std::string> args) {
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    static const std::set<std::string> known = {"--lb-port",   "--rendezvous-url", "--use-rendezvous",
                                                "--prod-mode", "--mode",           "--db-path"};
    if (!known.contains(args[i])) return std::unexpected("unknown argument " + args[i]);
    if (i + 1 >= args.size()) return std::unexpected(args[i] + " needs a value");
    if (values.contains(args[i])) return std::unexpected(args[i] + " given twice");
    values[args[i]] = args[i + 1];
  }
  for (const char* required : {"--lb-port", "--prod-mode", "--mode", "--db-path"}) {
    if (!values.contains(required)) return std::unexpected(std::string(required) + " is missing");
  }
  ServeOptions options;
  const std::string& port = values["--lb-port"];
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::unexpected("--lb-port is not a port: " + port);
  }
  options.port = static_cast<std::uint16_t>(value);
  if (values["--prod-mode"] != "true" && values["--prod-mode"] != "false") {
    return std::unexpected(std::string("--prod-mode is true or false"));
  }
  options.production = values["--prod-mode"] == "true";
  if (values["--mode"] != "regular") return std::unexpected("unknown --mode " + values["--mode"]);
  options.db_path = values["--db-path"];
  return options;
}

// Lines for the application's log of our output; flushed at once because
// the desktop reads them as they come.
std::mutex print_mutex;
void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Settings {
  std::string control_socket, policy_socket, audit_socket, probe_host, probe_path, fault;
  std::chrono::milliseconds slow_pong{2000};
  std::optional<protocol::PayloadKey> key;
  PolicyInForce policy;
};

void serve_control(platform::Env& env, const Settings& settings,
                   std::unique_ptr<platform::UnixListener> listener) {
  const auto started = std::chrono::steady_clock::now();
  bool answered = false;
  for (;;) {
    auto stream = listener->accept();
    if (!stream) continue;
    (void)(*stream)->set_timeout(2s);
    char buffer[64];
    auto read = (*stream)->read_some(buffer);
    (void)env;
    if (!read || *read == 0) continue;
    const bool silent =
        settings.fault == "no-pong" ||
        (settings.fault == "slow-pong" && std::chrono::steady_clock::now() - started < settings.slow_pong);
    if (silent) {
      (*stream)->close();
      continue;
    }
    (void)(*stream)->write_all("pong\n");
    (*stream)->close();
    if (!answered && settings.fault == "crash-after-start") {
      say("crashing after the first pong, as asked");
      std::_Exit(70);
    }
    answered = true;
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = testing::send_socket(fd, bytes);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string http_answer(int status, std::string_view reason, std::string_view type, std::string_view body,
                        std::string_view policy = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size());
  if (!policy.empty()) head += "\r\nX-Taviscor-Policy: " + std::string(policy);
  return head + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The host of an authority ("api.example.com:443" gives api.example.com,
// "[::1]:80" gives [::1]).
std::string without_port(const std::string& authority) {
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    return end == std::string::npos ? authority : authority.substr(0, end + 1);
  }
  const std::size_t colon = authority.find(':');
  if (colon == std::string::npos || authority.find(':', colon + 1) != std::string::npos) return authority;
  return authority.substr(0, colon);
}

// The host and path of a proxy-form request line "GET http://HOST/PATH HTTP/1.1".
std::pair<std::string, std::string> target_of(const std::string& head) {
  const std::size_t first = head.find(' ');
  const std::size_t second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  std::string target = head.substr(first + 1, second - first - 1);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      target.erase(0, scheme.size());
      const std::size_t slash = target.find('/');
      if (slash == std::string::npos) return {target, "/"};
      return {target.substr(0, slash), target.substr(slash)};
    }
  }
  return {tools::header_value(head, "host"), target};
}

// One inline audit request for the request's body; the reply as JSON.
std::string audit_exchange(platform::Env& env, const Settings& settings, const std::string& host,
                           const std::string& app, const std::string& body, int& status) {
  static std::atomic<std::uint64_t> next_id{1};
  // Request ids are unique across runs, as a real sidecar's are: numbered
  // within this process after a prefix of its own.
  static const std::string run_prefix = [&env] {
    auto random = env.random_hex(8);
    return "stand-in-" + (random ? *random : std::to_string(env.wall_now().time_since_epoch().count())) + "-";
  }();
  status = 502;
  if (settings.audit_socket.empty()) return R"({"error":"no audit socket"})";
  const ordered_json entry = {
      {"req_id", run_prefix + std::to_string(next_id++)},
      {"stage", "request"},
      {"metadata",
       {{"source_application", app.empty() ? std::string("stand-in") : app}, {"destination_host", host}}},
      {"document", {{"request_message", body}, {"audit_type", "request"}}},
  };
  NonceSource nonce = [&env]() -> std::expected<protocol::EnvelopeNonce, std::string> {
    protocol::EnvelopeNonce out{};
    if (auto random = env.random_bytes(out); !random) return std::unexpected(random.error().message());
    return out;
  };
  auto request = build_request_value(entry, settings.key, nonce);
  if (!request) return nlohmann::json{{"error", request.error()}}.dump();
  auto client = FrameClient::connect(env, settings.audit_socket, 60s);
  if (!client) return nlohmann::json{{"error", client.error()}}.dump();
  const std::vector<std::uint8_t> packed = ordered_json::to_msgpack(*request);
  if (auto sent = client->send_frame(std::string(packed.begin(), packed.end())); !sent) {
    return nlohmann::json{{"error", sent.error()}}.dump();
  }
  auto frame = client->read_frame();
  if (!frame || !*frame) return R"({"error":"no reply"})";
  auto reply = read_audit_reply(**frame, settings.key);
  if (!reply) return nlohmann::json{{"error", reply.error()}}.dump();
  const bool blocked = reply->fields.value("verdict", "") == "block";
  status = blocked ? 403 : 200;
  ordered_json out = {{"reply", reply->fields}};
  out["translated_text"] =
      reply->translated_text ? ordered_json(*reply->translated_text) : ordered_json(nullptr);
  return out.dump();
}

void serve_connection(platform::Env& env, const Settings& settings, int fd) {
  std::string head, body;
  if (!tools::read_request(fd, head, body)) {
    testing::close_socket(fd);
    return;
  }
  const auto [authority, path] = target_of(head);
  if (authority == settings.probe_host && path == settings.probe_path) {
    send_all(fd, http_answer(200, "OK", "text/plain", "pong"));
    testing::close_socket(fd);
    return;
  }
  const std::string host = without_port(authority);
  const std::string app = tools::header_value(head, "x-taviscor-source-app");
  std::string policy = "none";
  if (const auto snapshot = settings.policy.current()) {
    pe::MatchFields request;
    if (!host.empty()) request.host = host;
    if (!app.empty()) request.app = app;
    const PolicyDecision decision =
        decide(*snapshot, pe::RequestKind::PlainNetworkRequest, normalized_request(std::move(request)));
    const nlohmann::ordered_json decided = decision_json(decision);
    policy = decided.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    say("policy decision for host=" + host + " app=" + (app.empty() ? "-" : app) + ": " + policy);
    if (decision.effect == pe::PolicyEffect::Block) {
      const nlohmann::ordered_json answer = {{"policy", decided}};
      send_all(fd, http_answer(403, "Forbidden", "application/json", answer.dump(), policy));
      testing::close_socket(fd);
      return;
    }
  }
  if (!body.empty()) {
    int status = 502;
    const std::string answer = audit_exchange(env, settings, host, app, body, status);
    send_all(fd, http_answer(status,
                             status == 200   ? "OK"
                             : status == 403 ? "Forbidden"
                                             : "Bad Gateway",
                             "application/json", answer, policy));
  } else {
    send_all(fd,
             http_answer(502, "Bad Gateway", "text/plain", "the stand-in sidecar has no upstream", policy));
  }
  testing::close_socket(fd);
}

// Follows the policy the application pushes, once its socket exists: one
// line per snapshot, then the policy now in force or why the snapshot was
// refused (the last accepted one stays); a subscription that ends or fails
// is made again.
void subscribe_policies(platform::Env& env, Settings& settings) {
  if (settings.policy_socket.empty()) return;
  for (;;) {
    auto ended =
        subscribe_policy(env, settings.policy_socket, {}, [&settings](const PolicySnapshotFrame& frame) {
          if (frame.index == 0) say("subscribed to the policy control socket");
          const auto rules = frame.snapshot.find("rules");
          say("policy snapshot received: " +
              std::to_string(rules != frame.snapshot.end() && rules->is_array() ? rules->size() : 0) +
              " rules");
          auto snapshot = read_snapshot(frame.snapshot);
          if (!snapshot) {
            say("policy snapshot refused, the last one stays in force: " + snapshot.error());
            return true;
          }
          // In force before it is said to be: a test that reads the line asks
          // the proxy next.
          const std::string summary = snapshot_summary(*snapshot).dump(
              -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
          settings.policy.set(std::move(*snapshot));
          say("policy in force: " + summary);
          return true;
        });
    // Before the application has made the socket, connecting fails: no line for that.
    if (!ended && !env.exists(settings.policy_socket)) {
      std::this_thread::sleep_for(500ms);
      continue;
    }
    if (!ended) say("policy subscription ended: " + ended.error());
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace

int run_serve(std::span<const std::string> args, CommandIo io) {
  auto options = parse_options(args);
  if (!options) {
    io.err << "sidecar all: " << options.error() << '\n' << kUsage;
    return 2;
  }
  Settings settings;
  settings.control_socket = io.get_env("TAVISCOR_PROXY_CONTROL_SOCKET_PATH").value_or("");
  settings.policy_socket = io.get_env("TAVISCOR_POLICY_SOCKET_PATH").value_or("");
  settings.audit_socket = io.get_env("TAVISCOR_AUDIT_SOCKET_PATH").value_or("");
  settings.probe_host = io.get_env("TAVISCOR_PROXY_PROBE_HOST").value_or("probe.taviscor.invalid");
  settings.probe_path = io.get_env("TAVISCOR_PROXY_PROBE_PATH").value_or("/__taviscor/ping");
  settings.fault = io.get_env("TAVISCOR_SIDECAR_FAULT").value_or("");
  if (auto slow = io.get_env("TAVISCOR_SIDECAR_SLOW_PONG_MS")) {
    unsigned ms = 0;
    if (std::from_chars(slow->data(), slow->data() + slow->size(), ms).ec == std::errc()) {
      settings.slow_pong = std::chrono::milliseconds(ms);
    }
  }
  settings.key = protocol::derive_payload_key(io.get_env("RENDEZVOUS_SECRET").value_or(""));
  if (settings.control_socket.empty()) {
    io.err << "sidecar all: TAVISCOR_PROXY_CONTROL_SOCKET_PATH is not set\n";
    return 2;
  }
  auto control = io.env.listen_unix(settings.control_socket);
  if (!control) {
    io.err << "sidecar all: " << control.error().message() << '\n';
    return 1;
  }
  auto listener = testing::listen_loopback(options->port, 64, /*reuse_address=*/true);
  if (!listener) {
    io.err << "sidecar all: cannot listen on 127.0.0.1:" << options->port << '\n';
    return 1;
  }
  say("stand-in sidecar serving on 127.0.0.1:" + std::to_string(options->port) + " (database " +
      options->db_path + ")");
  std::thread(serve_control, std::ref(io.env), std::cref(settings), std::move(*control)).detach();
  std::thread(subscribe_policies, std::ref(io.env), std::ref(settings)).detach();
  for (;;) {
    const int client = testing::accept_connection(listener->fd);
    if (client < 0) continue;
    std::thread(serve_connection, std::ref(io.env), std::cref(settings), client).detach();
  }
}

}  // namespace taviscor::sidecar

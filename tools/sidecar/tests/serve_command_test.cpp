// The stand-in as the application runs it: its command line is checked, it
// follows and enforces the policy the application pushes, and "prime-ca"
// writes a CA certificate the keychain stand-in accepts.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/policy_engine/snapshot.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/sidecar/ca.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row breaks one thing: required flags missing, a boolean that is neither true nor false,
// port 0, an unknown mode, a flag too many, and prime-ca without its directory. All must end the
// program with exit code 2, so a row that the program starts to serve fails the test.
TEST(SidecarServe, RefusesACommandLineItDoesNotKnow) {
  const std::vector<std::vector<std::string>> bad = {
      {"all"},
      {"all", "--lb-port", "8080", "--prod-mode", "maybe", "--mode", "regular", "--db-path", "/d"},
      {"all", "--lb-port", "0", "--prod-mode", "true", "--mode", "regular", "--db-path", "/d"},
      {"all", "--lb-port", "8080", "--prod-mode", "true", "--mode", "transparent", "--db-path", "/d"},
      {"all", "--lb-port", "8080", "--prod-mode", "true", "--mode", "regular", "--db-path", "/d", "--extra",
       "x"},
      {"prime-ca"},
  };
  // The loop takes each row by value because the program path is put in front of it. The
  // subcommand is then args[1], which is what a failure prints.
  for (auto args : bad) {
    args.insert(args.begin(), TAVISCOR_SIDECAR_PROGRAM);
    const auto result = testing::run_child(args, {"TAVISCOR_PROXY_CONTROL_SOCKET_PATH=/nonexistent/x.sock"});
    EXPECT_EQ(result.exit_code, 2) << args[1] << " " << result.stderr_text;
  }
}

// The serving sidecar follows the policy socket once it appears, prints one
// line per snapshot, says why a subscription ended, and subscribes again.
TEST(SidecarServe, FollowsThePolicySocketOnceItExists) {
  // The socket's path is fixed here and handed to the child, but nothing listens on it until the
  // child has reported that it is serving.
  const fs::path dir = testing::make_temp_dir("sidecar-policy");
  const fs::path policy_socket = dir / "policy.sock";
  auto port = testing::listen_loopback(0, 1, false);  // a free port for the proxy listener
  ASSERT_TRUE(port.has_value());
  // Only the port number is kept. The listener has to be closed before the child starts, or the
  // child could not bind the same port.
  testing::close_socket(port->fd);

  // The mutex guards lines, which the child's event callback fills while the test body searches
  // it. All three are declared before the child because the callback holds references to them, and
  // locals are destroyed in reverse order.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  auto child = platform::spawn_child(
      {.program = TAVISCOR_SIDECAR_PROGRAM,
       .args = {"all", "--lb-port", std::to_string(port->port), "--prod-mode", "false", "--mode", "regular",
                "--db-path", (dir / "db").string()},
       .env = {"TAVISCOR_PROXY_CONTROL_SOCKET_PATH=" + (dir / "control.sock").string(),
               "TAVISCOR_POLICY_SOCKET_PATH=" + policy_socket.string()}},
      [&](const platform::ChildEvent& event) {
        std::lock_guard lock(mutex);
        // The end of the process is stored as a line of its own, so a wait can stop as soon as the
        // child dies instead of running out its 30 seconds.
        lines.push_back(event.kind == platform::ChildEvent::Kind::terminated ? "<ended>" : event.line);
        changed.notify_all();
      });
  ASSERT_TRUE(child.has_value());
  // Lines are never removed, so one printed before the call is found at once. The wait also wakes
  // for "<ended>", which is why the wanted line is looked up again afterwards, still under the
  // lock: true means it was printed, false means the child ended without it or the time ran out.
  const auto wait_for_line = [&](const std::string& wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] {
      return std::find(lines.begin(), lines.end(), wanted) != lines.end() ||
             std::find(lines.begin(), lines.end(), "<ended>") != lines.end();
    }) && std::find(lines.begin(), lines.end(), wanted) != lines.end();
  };
  // Waiting for this line before the socket is created proves that the sidecar starts and serves
  // without a policy socket.
  ASSERT_TRUE(wait_for_line("stand-in sidecar serving on 127.0.0.1:" + std::to_string(port->port) +
                            " (database " + (dir / "db").string() + ")"));

  // The socket appears only now, as when the application starts after the sidecar.
  auto listener = platform::default_env().listen_unix(policy_socket);
  ASSERT_TRUE(listener.has_value());
  const auto frame = [](const nlohmann::json& value) {
    const auto packed = nlohmann::json::to_msgpack(value);
    return protocol::encode_frame(std::string(packed.begin(), packed.end()));
  };
  {
    auto stream = (*listener)->accept();
    ASSERT_TRUE(stream.has_value());
    // The two rules are plain numbers, not real rules. The line expected below reports the size of
    // the array, so it is printed for rules the engine could not compile.
    const nlohmann::json snapshot = {{"type", "policy_engine_snapshot"}, {"snapshot", {{"rules", {1, 2}}}}};
    // Both frames go out in one write, so the reader has to split them itself and must not drop
    // what follows the first frame.
    ASSERT_TRUE((*stream)->write_all(frame(snapshot) + frame(snapshot)).has_value());
    ASSERT_TRUE(wait_for_line("subscribed to the policy control socket"));
    {
      std::unique_lock lock(mutex);
      // The same text is expected twice, and wait_for_line would be content with the first one, so
      // this wait counts the matches.
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] {
        return std::count(lines.begin(), lines.end(), "policy snapshot received: 2 rules") == 2;
      }));
    }
  }  // the application ends this subscription
  {
    // A second connection arrives only if the sidecar subscribes again after the first stream was
    // closed at the end of its scope.
    auto stream = (*listener)->accept();
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->write_all(frame({{"type", "something_else"}})).has_value());
    // Frame numbers start again with each subscription: the earlier connection carried two frames,
    // yet the first one here is reported as frame 0.
    EXPECT_TRUE(wait_for_line("policy subscription ended: frame 0: not a policy_engine_snapshot envelope"));
  }
  // The subscription that ended on a bad envelope must be followed by another attempt, just like
  // the one that was closed from this side.
  ASSERT_TRUE((*listener)->accept().has_value());  // and it comes back
  (void)child->kill();
  // The child is stopped and waited for while the locals its callback refers to still exist.
  child->wait();
}

// One frame of the policy control socket around `value`.
std::string policy_frame(const nlohmann::json& value) {
  const auto packed = nlohmann::json::to_msgpack(value);
  return protocol::encode_frame(std::string(packed.begin(), packed.end()));
}

// The envelope the application sends, of a policy compiled as it compiles it.
nlohmann::json snapshot_envelope(std::vector<policy_engine::RawPolicyRule> rules,
                                 const std::string& network_default) {
  policy_engine::RawPolicyDefaults defaults;
  // Every request kind gets a default first, and the network one is replaced after the loop. In
  // the other order the loop would overwrite network_default.
  for (const auto kind : policy_engine::kRequestKinds) defaults.get(kind) = "default_allow";
  defaults.get(policy_engine::RequestKind::PlainNetworkRequest) = network_default;
  auto compiled = policy_engine::compile_snapshot(std::move(rules), std::move(defaults));
  EXPECT_TRUE(compiled.has_value());
  nlohmann::json snapshot = compiled->export_snapshot();
  return {{"type", "policy_engine_snapshot"}, {"snapshot", std::move(snapshot)}};
}

// Without an app the rule applies to requests from any app, and the exported rule has no "app" key
// at all.
policy_engine::RawPolicyRule host_rule(std::string id, std::string effect, std::string host,
                                       std::optional<std::string> app = std::nullopt) {
  policy_engine::RawPolicyRule rule{
      .id = std::move(id), .request_kind = "plain_network_request", .effect = std::move(effect)};
  rule.matches.host = std::move(host);
  rule.matches.app = std::move(app);
  return rule;
}

// A part that the answer lacks keeps its initial value, so a status of 0 means that no complete
// status line came back.
struct ProxyAnswer {
  int status = 0;
  std::string policy;  // the X-Taviscor-Policy header
  std::string body;
};

// One GET through the sidecar's proxy port, as a client of the system proxy sends it.
ProxyAnswer get_through(int port, const std::string& host, const std::string& app,
                        const std::string& path = "/v1/models") {
  auto fd = testing::connect_loopback(port);
  EXPECT_TRUE(fd.has_value());
  if (!fd) return {};
  // A proxy client puts the whole URL in the request line, not just the path, and repeats the host
  // in the Host header.
  std::string request = "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  // An empty app leaves the header out, which stands for a request whose source is unknown.
  if (!app.empty()) request += "X-Taviscor-Source-App: " + app + "\r\n";
  (void)testing::send_socket(*fd, request + "\r\n");
  std::string answer;
  char buffer[4096];
  // Reading goes on until the connection ends, not until a Content-Length is reached, so this
  // relies on the sidecar closing it after one answer.
  for (long n; (n = testing::read_socket(*fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  testing::close_socket(*fd);
  ProxyAnswer out;
  // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 403 ..." the three digits at offset 9 give
  // 403. The size check keeps substr and stoi away from an empty or cut-off answer.
  if (answer.size() > 12) out.status = std::stoi(answer.substr(9, 3));
  const std::size_t header = answer.find("\r\nX-Taviscor-Policy: ");
  if (header != std::string::npos) {
    // 21 is the length of the searched text, its leading line break included. The search is
    // case-sensitive, so the sidecar must spell the header exactly like this.
    const std::size_t start = header + 21;
    out.policy = answer.substr(start, answer.find("\r\n", start) - start);
  }
  const std::size_t body = answer.find("\r\n\r\n");
  if (body != std::string::npos) out.body = answer.substr(body + 4);
  return out;
}

// Requests are decided by the last snapshot the sidecar accepted: the first
// matching rule, else the default; a snapshot the engine refuses leaves the
// one before in force, and blocked requests never reach the audit socket.
TEST(SidecarServe, EnforcesTheLastSnapshotItAccepted) {
  const fs::path dir = testing::make_temp_dir("sidecar-enforce");
  const fs::path policy_socket = dir / "policy.sock";
  auto port = testing::listen_loopback(0, 1, false);
  ASSERT_TRUE(port.has_value());
  testing::close_socket(port->fd);
  // Here the socket exists before the child starts, so the sidecar may connect at any time, but it
  // learns no policy until the test writes one.
  auto listener = platform::default_env().listen_unix(policy_socket);
  ASSERT_TRUE(listener.has_value());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  auto child = platform::spawn_child(
      {.program = TAVISCOR_SIDECAR_PROGRAM,
       .args = {"all", "--lb-port", std::to_string(port->port), "--prod-mode", "false", "--mode", "regular",
                "--db-path", (dir / "db").string()},
       .env = {"TAVISCOR_PROXY_CONTROL_SOCKET_PATH=" + (dir / "control.sock").string(),
               "TAVISCOR_POLICY_SOCKET_PATH=" + policy_socket.string(),
               "TAVISCOR_AUDIT_SOCKET_PATH=" + (dir / "no-audit.sock").string()}},
      [&](const platform::ChildEvent& event) {
        std::lock_guard lock(mutex);
        lines.push_back(event.kind == platform::ChildEvent::Kind::terminated ? "<ended>" : event.line);
        changed.notify_all();
      });
  ASSERT_TRUE(child.has_value());
  // Waits for the `n`th line that begins with `prefix`; it, or "" when the sidecar ended first.
  const auto nth_line = [&](const std::string& prefix, std::size_t n) {
    // The lines are scanned from the start on every wake-up, so n counts over the child's whole
    // life: the second "policy in force: " line is asked for with n = 2, even if the first was
    // already used. A timeout gives "" as well.
    std::unique_lock lock(mutex);
    std::string found;
    changed.wait_for(lock, 30s, [&] {
      std::size_t seen = 0;
      for (const auto& line : lines) {
        // The marker comes after the lines printed before it, so a match among those is still
        // returned when the child has ended.
        if (line == "<ended>") return true;
        if (line.starts_with(prefix) && ++seen == n) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  };
  ASSERT_NE(nth_line("stand-in sidecar serving on", 1), "");

  // Before any snapshot nothing is decided.
  EXPECT_EQ(get_through(port->port, "api.blocked.test", "").policy, "none");

  // The connection is taken only after the check above. Nothing can have been sent before this
  // point, so the answer "none" does not depend on timing.
  auto stream = listener.value()->accept();
  ASSERT_TRUE(stream.has_value());
  // The order of the rules matters. The allow rule for one app stands before the block rule for
  // the same hosts; the other way round, the block rule would match first and the app would be
  // refused too.
  ASSERT_TRUE((*stream)
                  ->write_all(policy_frame(snapshot_envelope(
                      {host_rule("allow-chat", "allow", "*.blocked.test", "com.example.chat"),
                       host_rule("block-domain", "block", "*.blocked.test")},
                      "default_allow")))
                  .has_value());
  // The line is compared whole, which fixes the key order, the missing "app" of the second rule
  // and the default of every request kind. Waiting for it also makes sure the snapshot is in force
  // before the requests below are sent.
  EXPECT_EQ(
      nth_line("policy in force: ", 1),
      R"(policy in force: {"rules":[{"id":"allow-chat","request_kind":"plain_network_request","effect":"allow",)"
      R"("matches":{"app":"com.example.chat","host":"*.blocked.test"}},{"id":"block-domain",)"
      R"("request_kind":"plain_network_request","effect":"block","matches":{"host":"*.blocked.test"}}],)"
      R"("defaults":{"plain_network_request":"default_allow","mcp_initialize":"default_allow",)"
      R"("mcp_tools_list":"default_allow","mcp_tools_call":"default_allow","native_tool_call":"default_allow"}})");

  // The host carries a port and still matches "*.blocked.test". With no app given, allow-chat does
  // not match, so block-domain decides.
  const auto blocked = get_through(port->port, "api.blocked.test:443", "");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.policy,
            R"({"request_kind":"plain_network_request","decision":"block","rule_id":"block-domain"})");
  EXPECT_EQ(
      blocked.body,
      R"({"policy":{"request_kind":"plain_network_request","decision":"block","rule_id":"block-domain"}})");
  // The same host as a moment ago, now with the app that allow-chat names, so the earlier rule
  // wins.
  const auto scoped = get_through(port->port, "api.blocked.test", "com.example.chat");
  EXPECT_EQ(scoped.status, 502);  // allowed, and the stand-in has no upstream
  EXPECT_EQ(scoped.policy,
            R"({"request_kind":"plain_network_request","decision":"allow","rule_id":"allow-chat"})");
  // A null rule_id tells that no rule matched and the default decided.
  EXPECT_EQ(get_through(port->port, "other.test", "").policy,
            R"({"request_kind":"plain_network_request","decision":"allow","rule_id":null})");

  // A snapshot the engine refuses: the last one stays in force.
  nlohmann::json refused = snapshot_envelope({host_rule("r", "block", "other.test")}, "default_allow");
  // The effect is changed after compiling, because snapshot_envelope itself expects its rules to
  // compile.
  refused["snapshot"]["rules"][0]["effect"] = "deny";
  // The same stream is used again further down: a refused snapshot does not end the subscription,
  // whereas an envelope of the wrong type does.
  ASSERT_TRUE((*stream)->write_all(policy_frame(refused)).has_value());
  const std::string refusal = nth_line("policy snapshot refused", 1);
  EXPECT_TRUE(
      refusal.starts_with("policy snapshot refused, the last one stays in force: UnknownPolicyEffect"))
      << refusal;
  // The refused snapshot had no rule for this host, so a 403 can only come from block-domain of
  // the first snapshot.
  EXPECT_EQ(get_through(port->port, "api.blocked.test", "").status, 403);

  // The network default blocks what no rule allows.
  ASSERT_TRUE((*stream)
                  ->write_all(policy_frame(
                      snapshot_envelope({host_rule("ok", "allow", "api.allowed.test")}, "default_block")))
                  .has_value());
  // The second such line belongs to this snapshot, since the refused one was reported with a
  // different text.
  ASSERT_NE(nth_line("policy in force: ", 2), "");
  EXPECT_EQ(get_through(port->port, "other.test", "").policy,
            R"({"request_kind":"plain_network_request","decision":"block","rule_id":null})");
  // 502 again means allowed: the request passed the policy and failed only for want of an
  // upstream.
  EXPECT_EQ(get_through(port->port, "api.allowed.test", "").status, 502);
  // The readiness probe is never the policy's to decide.
  const auto probe = get_through(port->port, "probe.taviscor.invalid", "", "/__taviscor/ping");
  // The default is default_block at this point and no rule names the probe's host, so an ordinary
  // request to it would get 403.
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "pong");
  // The log writes "-" for a request that named no source app.
  EXPECT_NE(nth_line("policy decision for host=other.test app=-: ", 1), "");
  (void)child->kill();
  child->wait();
}

TEST(SidecarPrimeCa, WritesACaOnceAndKeepsIt) {
  // Only the parent directory is created here, so prime-ca has to make "conf" itself.
  const fs::path dir = fs::path(testing::make_temp_dir("sidecar-ca")) / "conf";
  ASSERT_EQ(
      testing::run_child({TAVISCOR_SIDECAR_PROGRAM, "prime-ca", "--confdir", dir.string()}, {}).exit_code, 0);
  const std::string pem = testing::read_file((dir / "mitmproxy-ca-cert.pem").string());
  // The BIO reads straight from pem without copying it, so pem must stay alive and unchanged until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "mitmproxy");
  // Exactly 1 is wanted, not just non-zero: X509_check_ca returns other non-zero values for
  // certificates that pass as a CA without saying so in their basic constraints.
  EXPECT_EQ(X509_check_ca(cert), 1);
  X509_free(cert);
  // The file must be readable and writable by its owner and closed to everyone else. The mask
  // drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(dir / "mitmproxy-ca.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The second run finds the files of the first. It must succeed too and leave the certificate
  // byte for byte as it was, or whoever trusts the first one would have to trust it anew.
  ASSERT_EQ(
      testing::run_child({TAVISCOR_SIDECAR_PROGRAM, "prime-ca", "--confdir", dir.string()}, {}).exit_code, 0);
  EXPECT_EQ(testing::read_file((dir / "mitmproxy-ca-cert.pem").string()), pem);
}

// Both calls pass the same name, so the difference has to come from what make_ca generates afresh.
TEST(SidecarPrimeCa, EachCaIsNew) {
  auto first = make_ca("mitmproxy");
  auto second = make_ca("mitmproxy");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->certificate_pem, second->certificate_pem);
}

}  // namespace
}  // namespace taviscor::sidecar

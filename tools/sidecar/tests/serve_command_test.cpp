// The stand-in as the application runs it: its command line is checked, and
// "prime-ca" writes a CA certificate the keychain stand-in accepts.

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
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/sidecar/ca.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SidecarServe, RefusesACommandLineItDoesNotKnow) {
  const std::vector<std::vector<std::string>> bad = {
      {"all"},
      {"all", "--lb-port", "8080", "--prod-mode", "maybe", "--mode", "regular", "--db-path", "/d"},
      {"all", "--lb-port", "0", "--prod-mode", "true", "--mode", "regular", "--db-path", "/d"},
      {"all", "--lb-port", "8080", "--prod-mode", "true", "--mode", "transparent", "--db-path", "/d"},
      {"all", "--lb-port", "8080", "--prod-mode", "true", "--mode", "regular", "--db-path", "/d", "--extra", "x"},
      {"prime-ca"},
  };
  for (auto args : bad) {
    args.insert(args.begin(), TAVISCOR_SIDECAR_PROGRAM);
    const auto result = testing::run_child(args, {"TAVISCOR_PROXY_CONTROL_SOCKET_PATH=/nonexistent/x.sock"});
    EXPECT_EQ(result.exit_code, 2) << args[1] << " " << result.stderr_text;
  }
}

// The serving sidecar follows the policy socket once it appears, prints one
// line per snapshot, says why a subscription ended, and subscribes again.
TEST(SidecarServe, FollowsThePolicySocketOnceItExists) {
  const fs::path dir = testing::make_temp_dir("sidecar-policy");
  const fs::path policy_socket = dir / "policy.sock";
  auto port = testing::listen_loopback(0, 1, false);  // a free port for the proxy listener
  ASSERT_TRUE(port.has_value());
  testing::close_socket(port->fd);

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
        lines.push_back(event.kind == platform::ChildEvent::Kind::terminated ? "<ended>" : event.line);
        changed.notify_all();
      });
  ASSERT_TRUE(child.has_value());
  const auto wait_for_line = [&](const std::string& wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] {
      return std::find(lines.begin(), lines.end(), wanted) != lines.end() ||
             std::find(lines.begin(), lines.end(), "<ended>") != lines.end();
    }) && std::find(lines.begin(), lines.end(), wanted) != lines.end();
  };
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
    const nlohmann::json snapshot = {{"type", "policy_engine_snapshot"}, {"snapshot", {{"rules", {1, 2}}}}};
    ASSERT_TRUE((*stream)->write_all(frame(snapshot) + frame(snapshot)).has_value());
    ASSERT_TRUE(wait_for_line("subscribed to the policy control socket"));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] {
        return std::count(lines.begin(), lines.end(), "policy snapshot received: 2 rules") == 2;
      }));
    }
  }  // the application ends this subscription
  {
    auto stream = (*listener)->accept();
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->write_all(frame({{"type", "something_else"}})).has_value());
    EXPECT_TRUE(wait_for_line("policy subscription ended: frame 0: not a policy_engine_snapshot envelope"));
  }
  ASSERT_TRUE((*listener)->accept().has_value());  // and it comes back
  (void)child->kill();
  child->wait();
}

TEST(SidecarPrimeCa, WritesACaOnceAndKeepsIt) {
  const fs::path dir = fs::path(testing::make_temp_dir("sidecar-ca")) / "conf";
  ASSERT_EQ(testing::run_child({TAVISCOR_SIDECAR_PROGRAM, "prime-ca", "--confdir", dir.string()}, {}).exit_code, 0);
  const std::string pem = testing::read_file((dir / "mitmproxy-ca-cert.pem").string());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "mitmproxy");
  EXPECT_EQ(X509_check_ca(cert), 1);
  X509_free(cert);
  EXPECT_EQ(fs::status(dir / "mitmproxy-ca.pem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(testing::run_child({TAVISCOR_SIDECAR_PROGRAM, "prime-ca", "--confdir", dir.string()}, {}).exit_code, 0);
  EXPECT_EQ(testing::read_file((dir / "mitmproxy-ca-cert.pem").string()), pem);
}

TEST(SidecarPrimeCa, EachCaIsNew) {
  auto first = make_ca("mitmproxy");
  auto second = make_ca("mitmproxy");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->certificate_pem, second->certificate_pem);
}

}  // namespace
}  // namespace taviscor::sidecar

// The console user's environment against the simulated Mac: the session
// variables, the proxy script, the marked profile blocks and the CA
// bundle, each written without following a link the user could plant.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "support/sim_machine.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::helper {
namespace {

namespace fs = std::filesystem;

// The trust command reads the certificate from a file staged for it:
// "/tmp/taviscor_mitm_" and 16 lower-case hex digits, then ".pem".
bool is_staged_certificate_path(std::string_view path) {
  constexpr std::string_view prefix = "/tmp/taviscor_mitm_";
  constexpr std::string_view suffix = ".pem";
  if (path.size() != prefix.size() + 16 + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits = path.substr(prefix.size(), 16);
  return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
using testing::Call;
using testing::failed;
using testing::Json;
using testing::ok;
using testing::SimMachine;

constexpr const char* log_folder = "/Users/alex/Library/Logs/com.taviscor.desktop";
constexpr const char* script = "/Users/alex/Library/Logs/com.taviscor.desktop/taviscor_proxy_env.sh";
constexpr const char* ca_path = "/Users/alex/.mitmproxy/mitmproxy-ca-cert.pem";
constexpr const char* bundle = "/Users/alex/.mitmproxy/taviscor-ca-bundle.pem";
const Json user_owner = {{"uid", 501}, {"gid", 20}};

const std::string script_lines =
    "export HTTP_PROXY=\"http://127.0.0.1:8080\"\nexport HTTPS_PROXY=\"http://127.0.0.1:8080\"\n"
    "export http_proxy=\"http://127.0.0.1:8080\"\nexport https_proxy=\"http://127.0.0.1:8080\"\n";
const std::string source_line = std::string("\n[ -f \"") + script + "\" ] && source \"" + script + "\"\n";

std::string node_block(const std::string& path) {
  return "# Added by Taviscor Node CA (begin)\nexport NODE_EXTRA_CA_CERTS=\"" + path +
         "\"\n# Added by Taviscor Node CA (end)";
}

std::string python_block(const std::string& path) {
  return "# Added by Taviscor Python CA (begin)\nexport SSL_CERT_FILE=\"" + path +
         "\"\nexport REQUESTS_CA_BUNDLE=\"" + path + "\"\nexport CURL_CA_BUNDLE=\"" + path +
         "\"\nexport PIP_CERT=\"" + path + "\"\n# Added by Taviscor Python CA (end)";
}

protocol::SetProxy proxy(bool enable, std::optional<std::string> log_dir = std::nullopt) {
  return {.service = "Wi-Fi",
          .host = "127.0.0.1",
          .port = "8080",
          .enable = enable,
          .app_log_dir = std::move(log_dir)};
}

// What the user would plant: a link of the user's own.
void plant_link(const SimMachine& machine, const std::string& target, std::string_view mac_path) {
  fs::create_directories(machine.at(mac_path).parent_path());
  fs::create_symlink(target, machine.at(mac_path));
  ASSERT_TRUE(::taviscor::testing::set_owner_no_follow(machine.at(mac_path).string(), 501, 20));
}

Json session(const SimMachine& machine) { return machine.state()["launchd"]["user_env"]["501"]; }

TEST(ProxyEnvironment, ScriptSourceLineAndSessionVariables) {
  SimMachine machine;
  ASSERT_EQ(machine.run(proxy(true)), ok("Proxy configured"));
  EXPECT_EQ(machine.read(script), script_lines);
  EXPECT_EQ(machine.recorded_owner(script), user_owner);
  EXPECT_EQ(machine.recorded_owner(log_folder)["uid"], 501);  // the folder it made
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    EXPECT_EQ(session(machine)[name], "http://127.0.0.1:8080") << name;
  }
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "<missing>");  // never created

  // With a profile, the source line is appended once.
  machine.write("/Users/alex/.zshrc", "alias ll='ls -l'\n");
  ASSERT_EQ(machine.run(proxy(true)), ok("Proxy configured"));
  ASSERT_EQ(machine.run(proxy(true)), ok("Proxy configured"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "alias ll='ls -l'\n" + source_line);

  // Off: the script is emptied, the source line stays, the variables go.
  ASSERT_EQ(machine.run(proxy(false)), ok("Proxy configured"));
  EXPECT_EQ(machine.read(script), "");
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "alias ll='ls -l'\n" + source_line);
  EXPECT_FALSE(session(machine).contains("HTTP_PROXY"));
}

TEST(ProxyEnvironment, TheLogFolderMustBeAPlainFolderOfTheUsersHome) {
  struct Case {
    std::optional<std::string> log_dir;
    std::string script_folder;
  };
  const Case cases[] = {
      {"/Users/alex/Library/Logs/custom", "/Users/alex/Library/Logs/custom"},
      {"/Users/alex/Library/../../../var/root", log_folder},
      {"/var/root/Library/Logs", log_folder},
      {"/Users/alexander/Logs", log_folder},
      {"/Users/alex/$(id)", log_folder},
      {"   ", log_folder},
  };
  for (const Case& c : cases) {
    SimMachine machine;
    ASSERT_EQ(machine.run(proxy(true, c.log_dir)), ok("Proxy configured"));
    EXPECT_EQ(machine.read(c.script_folder + "/taviscor_proxy_env.sh"), script_lines) << *c.log_dir;
  }
}

// A log folder whose name a shell would read as code: the profile's source
// line keeps it one quoted path. Run by a real shell, the line loads the
// script from that folder and runs nothing else.
TEST(ProxyEnvironment, AHostileLogFolderNameStaysInertInTheProfile) {
  const std::string hostile[] = {
      R"(/Users/alex/Logs/x"; touch pwned; : ")",
      R"(/Users/alex/Logs/x\"; touch pwned; : \")",
      R"(/Users/alex/Logs/x" ] && touch pwned && [ -f ")",
      R"(/Users/alex/Logs/it's a 'folder'; touch pwned)",
      "/Users/alex/Logs/x\\",
  };
  for (const std::string& folder : hostile) {
    SCOPED_TRACE(folder);
    SimMachine machine;
    machine.write("/Users/alex/.zshrc", "");
    ASSERT_EQ(machine.run(proxy(true, folder)), ok("Proxy configured"));
    EXPECT_EQ(machine.read(folder + "/taviscor_proxy_env.sh"), script_lines);
    const std::string profile = machine.read("/Users/alex/.zshrc");
    ASSERT_NE(profile.find("[ -f \""), std::string::npos) << profile;
    // Appended once, however the name had to be quoted.
    ASSERT_EQ(machine.run(proxy(true, folder)), ok("Proxy configured"));
    EXPECT_EQ(machine.read("/Users/alex/.zshrc"), profile);

    // The same line with the home folder moved to where the simulated Mac
    // keeps it, read by the shells a user may have.
    std::string line = profile;
    const std::string moved_home = machine.at("/Users/alex").string() + "/";
    for (std::size_t at = 0; (at = line.find("/Users/alex/", at)) != std::string::npos;
         at += moved_home.size()) {
      line.replace(at, 12, moved_home);
    }
    const fs::path work = machine.root() / "shell-work";
    fs::create_directories(work);
    machine.write("/shell-work/profile", line);
    for (const char* shell : {"/bin/bash"}) {
      const auto sourced = ::taviscor::testing::run_shell(
          "cd '" + work.string() + "' && " + shell + " -c '. ./profile; printf %s \"$HTTPS_PROXY\"' 2>&1");
      ASSERT_TRUE(sourced.has_value());
      EXPECT_EQ(sourced->out, "http://127.0.0.1:8080") << shell << ": " << line;
      EXPECT_FALSE(fs::exists(work / "pwned")) << shell << ": " << line;
    }
  }
}

TEST(ProxyEnvironment, PlantedLinksAreNotFollowed) {
  SimMachine machine;
  machine.write("/var/root/.profile", "root's own\n", 0600);
  const std::string target = machine.at("/var/root/.profile").string();
  // The profile, the script and the log folder itself, each a link.
  plant_link(machine, target, "/Users/alex/.zshrc");
  ASSERT_EQ(machine.run(proxy(true)), ok("Proxy configured"));
  plant_link(machine, target, "/Users/alex/Library/Logs/custom/taviscor_proxy_env.sh");
  ASSERT_EQ(machine.run(proxy(true, "/Users/alex/Library/Logs/custom")), ok("Proxy configured"));
  plant_link(machine, machine.at("/var/root").string(), "/Users/alex/Library/Logs/linked");
  ASSERT_EQ(machine.run(proxy(true, "/Users/alex/Library/Logs/linked")), ok("Proxy configured"));
  EXPECT_EQ(machine.read("/var/root/.profile"), "root's own\n");
  EXPECT_EQ(machine.read("/var/root/taviscor_proxy_env.sh"), "<missing>");
  EXPECT_TRUE(machine.recorded_owner("/var/root/.profile").is_null());
  EXPECT_TRUE(machine.recorded_owner("/var/root").is_null());
}

TEST(CertificatePaths, AreCheckedBeforeAnythingElse) {
  struct Case {
    std::string path;
    std::string reply;
  };
  const Case cases[] = {
      {"", "cert_path must not be empty"},
      {"/a\nb", "cert_path contains disallowed character '\\n'"},
      {std::string("/a\0b", 4), "cert_path contains disallowed character '\\0'"},
      {"/a\\b", "cert_path contains disallowed character '\\\\'"},
      {"/a;b", "cert_path contains disallowed character ';'"},
      {"/a/`x`/../b", "cert_path contains disallowed character '`'"},
      {"/a/b..pem", "cert_path must not contain '..'"},
      {"/$HOME/x", "cert_path contains disallowed character '$'"},
  };
  SimMachine machine;
  for (const Case& c : cases) {
    for (const protocol::HelperCommand& command :
         {protocol::HelperCommand{protocol::ConfigureNodeCa{c.path}},
          protocol::HelperCommand{protocol::RemoveNodeCa{c.path}},
          protocol::HelperCommand{protocol::ConfigurePythonCa{c.path}},
          protocol::HelperCommand{protocol::RemovePythonCa{c.path}}}) {
      EXPECT_EQ(machine.run(command), failed(c.reply)) << c.path;
    }
  }
  EXPECT_TRUE(machine.calls().empty());
  // Blanks, quotes and relative paths pass the check.
  EXPECT_EQ(machine.run(protocol::RemovePythonCa{"my certs/it's.pem"}), ok("Python CA removed"));
}

TEST(NodeCa, ConfigureAndRemoveTheMarkedBlock) {
  SimMachine machine;
  machine.write(ca_path, testing::ca_certificate_pem());
  ASSERT_EQ(machine.run(protocol::ConfigureNodeCa{ca_path}), ok("Node CA configured"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), node_block(ca_path) + "\n");
  EXPECT_EQ(machine.recorded_owner("/Users/alex/.zshrc"), user_owner);
  EXPECT_EQ(session(machine)["NODE_EXTRA_CA_CERTS"], ca_path);

  // Another path: the block stays as it is, the session variable follows.
  machine.write("/Users/alex/other.pem", testing::ca_certificate_pem());
  ASSERT_EQ(machine.run(protocol::ConfigureNodeCa{"/Users/alex/other.pem"}), ok("Node CA configured"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), node_block(ca_path) + "\n");
  EXPECT_EQ(session(machine)["NODE_EXTRA_CA_CERTS"], "/Users/alex/other.pem");

  // Text around the block survives its removal.
  machine.write("/Users/alex/.zshrc", "before\n\n\n" + node_block(ca_path) + "\n\n\nafter\n");
  ASSERT_EQ(machine.run(protocol::RemoveNodeCa{ca_path}), ok("Node CA removed"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "before\nafter\n");
  EXPECT_FALSE(session(machine).contains("NODE_EXTRA_CA_CERTS"));
  // A block that is the whole profile leaves it empty.
  machine.write("/Users/alex/.zshrc", node_block(ca_path) + "\n");
  ASSERT_EQ(machine.run(protocol::RemoveNodeCa{ca_path}), ok("Node CA removed"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "");
  // The unmarked form of an older version: its line and comment go.
  machine.write("/Users/alex/.zshrc", std::string("a\r\n# Added by Taviscor\nexport NODE_EXTRA_CA_CERTS=\"") +
                                          ca_path + "\"\nb\n\n");
  ASSERT_EQ(machine.run(protocol::RemoveNodeCa{ca_path}), ok("Node CA removed"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "a\nb\n");
}

TEST(NodeCa, TheLoginShellPicksTheProfile) {
  const std::pair<std::string, std::string> cases[] = {
      {"UserShell: /usr/local/bin/bash\n", "/Users/alex/.bash_profile"},
      {"UserShell: /opt/homebrew/bin/fish\n", "/Users/alex/.zshrc"},
  };
  for (const auto& [output, profile] : cases) {
    SimMachine machine;
    machine.write(ca_path, testing::ca_certificate_pem());
    machine.write(profile, "   \n\t\n");  // only white space: replaced
    machine.faults(Json::array({{{"tool", "dscl"}, {"status", 0}, {"stdout", output}}}));
    ASSERT_EQ(machine.run(protocol::ConfigureNodeCa{ca_path}), ok("Node CA configured"));
    EXPECT_EQ(machine.read(profile), node_block(ca_path) + "\n") << output;
  }
  SimMachine failing;
  failing.write(ca_path, testing::ca_certificate_pem());
  failing.faults(Json::array({{{"tool", "dscl"}, {"status", 56}}}));
  ASSERT_EQ(failing.run(protocol::ConfigureNodeCa{ca_path}), ok("Node CA configured"));
  EXPECT_EQ(failing.read("/Users/alex/.zshrc"), node_block(ca_path) + "\n");
}

// The certificate is read as the console user, without following a link,
// and must be PEM certificates; a linked profile is left alone.
TEST(NodeCa, CertificatesAreReadAsTheUserAndProfilesNeverThroughALink) {
  SimMachine machine;
  machine.write("/var/root/ca.pem", testing::ca_certificate_pem(), 0600);
  machine.write("/Users/alex/notes.txt", "not a certificate\n");
  plant_link(machine, machine.at("/Users/alex/notes.txt").string(), "/Users/alex/.mitmproxy/linked.pem");
  struct Case {
    std::string path;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"/Users/alex/notes.txt", "Failed to read certificate /Users/alex/notes.txt: not a PEM certificate"},
      {"/Users/alex/.mitmproxy/linked.pem",
       "Failed to read certificate /Users/alex/.mitmproxy/linked.pem: Too many levels of symbolic links (os "
       "error 40)"},
      {"/Users/alex/missing.pem",
       "Failed to read certificate /Users/alex/missing.pem: No such file or directory (os error 2)"},
  };
  if (::taviscor::testing::running_as_root()) {
    cases.push_back(
        {"/var/root/ca.pem", "Failed to read certificate /var/root/ca.pem: Permission denied (os error 13)"});
  }
  for (const Case& c : cases)
    EXPECT_EQ(machine.run(protocol::ConfigureNodeCa{c.path}), failed(c.reply)) << c.path;
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "<missing>");
  EXPECT_FALSE(session(machine).contains("NODE_EXTRA_CA_CERTS"));

  machine.write(ca_path, testing::ca_certificate_pem());
  machine.write("/var/root/.profile", "root's own\n", 0600);
  plant_link(machine, machine.at("/var/root/.profile").string(), "/Users/alex/.zshrc");
  EXPECT_EQ(machine.run(protocol::ConfigureNodeCa{ca_path}), ok("Node CA configured"));
  EXPECT_EQ(machine.run(protocol::RemoveNodeCa{ca_path}), ok("Node CA removed"));
  EXPECT_EQ(machine.read("/var/root/.profile"), "root's own\n");
  // A hard link to someone else's file is neither read nor replaced.
  fs::remove(machine.at("/Users/alex/.zshrc"));
  fs::create_hard_link(machine.at("/var/root/.profile"), machine.at("/Users/alex/.zshrc"));
  EXPECT_EQ(machine.run(protocol::ConfigureNodeCa{ca_path}), ok("Node CA configured"));
  EXPECT_EQ(machine.read("/var/root/.profile"), "root's own\n");
  EXPECT_EQ(fs::hard_link_count(machine.at("/var/root/.profile")), 2u);
}

TEST(PythonCa, TheCombinedBundleAndItsBlock) {
  SimMachine machine;
  machine.write(ca_path, testing::ca_certificate_pem());
  machine.write("/etc/ssl/cert.pem", "SYSTEM ROOTS\n\n\n");
  machine.write("/Users/alex/.zshrc", "mine\n");
  ASSERT_EQ(machine.run(protocol::ConfigurePythonCa{ca_path}), ok("Python CA configured"));
  EXPECT_EQ(machine.read(bundle), "SYSTEM ROOTS\n# Taviscor mitmproxy CA\n" + testing::ca_certificate_pem());
  EXPECT_EQ(machine.recorded_owner(bundle), user_owner);
  for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "PIP_CERT"}) {
    EXPECT_EQ(session(machine)[name], bundle) << name;
  }
  const std::string configured = "mine\n\n\n" + python_block(bundle) + "\n";
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), configured);
  // Twice: unchanged.
  ASSERT_EQ(machine.run(protocol::ConfigurePythonCa{ca_path}), ok("Python CA configured"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), configured);
  // A stale block for another bundle is replaced by one at the end.
  machine.write("/Users/alex/.zshrc", python_block("/old/bundle.pem") + "\nlater\n");
  ASSERT_EQ(machine.run(protocol::ConfigurePythonCa{ca_path}), ok("Python CA configured"));
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "later\n\n\n" + python_block(bundle) + "\n");

  ASSERT_EQ(machine.run(protocol::RemovePythonCa{ca_path}), ok("Python CA removed"));
  EXPECT_EQ(machine.read(bundle), "<missing>");
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), "later\n");
  EXPECT_FALSE(session(machine).contains("SSL_CERT_FILE"));
}

TEST(PythonCa, LinkedBundleOrFolderAndUnreadableCertificates) {
  {
    SimMachine machine;
    machine.write(ca_path, testing::ca_certificate_pem());
    machine.write("/var/root/target", "root's own\n", 0600);
    plant_link(machine, machine.at("/var/root/target").string(), bundle);
    EXPECT_EQ(machine.run(protocol::ConfigurePythonCa{ca_path}),
              failed(std::string("Security: ") + bundle + " is a symlink \u2013 refusing to write"));
    EXPECT_EQ(machine.read("/var/root/target"), "root's own\n");
    EXPECT_FALSE(session(machine).contains("SSL_CERT_FILE"));
  }
  {
    SimMachine machine;
    machine.write("/Users/alex/certs/ca.pem", testing::ca_certificate_pem());
    plant_link(machine, machine.at("/var/root").string(), "/Users/alex/.mitmproxy");
    EXPECT_EQ(
        machine.run(protocol::ConfigurePythonCa{"/Users/alex/certs/ca.pem"}),
        failed("Security: parent directory /Users/alex/.mitmproxy is a symlink \u2013 refusing to write"));
    EXPECT_EQ(machine.read("/var/root/taviscor-ca-bundle.pem"), "<missing>");
  }
  if (::taviscor::testing::running_as_root()) {
    SimMachine machine;
    machine.write("/var/root/ca.pem", testing::ca_certificate_pem(), 0600);
    EXPECT_EQ(machine.run(protocol::ConfigurePythonCa{"/var/root/ca.pem"}),
              failed("Failed to read mitmproxy CA cert: Permission denied (os error 13)"));
    EXPECT_EQ(machine.read(bundle), "<missing>");
  }
}

TEST(CertificateTrust, InstallOnlyOneCaAndRemoveIt) {
  SimMachine machine;
  machine.write(ca_path, testing::ca_certificate_pem());
  const std::string pem = testing::ca_certificate_pem();
  ASSERT_EQ(machine.run(protocol::InstallCert{{pem.begin(), pem.end()}}), ok("Certificate installed"));
  const Json certificates =
      machine.state()["keychains"]["/Library/Keychains/System.keychain"]["certificates"];
  ASSERT_EQ(certificates.size(), 1u);
  const std::vector<Call> trusts = machine.calls("launchctl");
  ASSERT_FALSE(trusts.empty());
  const Call& trust = trusts.front();
  ASSERT_EQ(trust.args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(trust.args.begin(), trust.args.end() - 1),
            (std::vector<std::string>{"asuser", "501", "/usr/bin/security", "add-trusted-cert", "-d", "-r",
                                      "trustRoot", "-k", "/Library/Keychains/System.keychain"}));
  EXPECT_TRUE(is_staged_certificate_path(trust.args.back())) << trust.args.back();
  EXPECT_EQ(machine.read(trust.args.back()), "<missing>");  // removed after the trust command
  // Node.js now names the console user's interception CA.
  EXPECT_EQ(session(machine)["NODE_EXTRA_CA_CERTS"], ca_path);
  EXPECT_EQ(machine.read("/Users/alex/.zshrc"), node_block(ca_path) + "\n");

  EXPECT_EQ(machine.run(protocol::RemoveCert{""}), ok("Certificate removed"));
  EXPECT_EQ(machine.run(protocol::RemoveCert{"anything"}), ok("Certificate already removed"));
  EXPECT_TRUE(machine.state()["keychains"]["/Library/Keychains/System.keychain"]["certificates"].empty());
}

TEST(CertificateTrust, RefusesAnythingButOneCaCertificate) {
  const std::string ca = testing::ca_certificate_pem();
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      {"a leaf", testing::leaf_certificate_pem(), "Certificate refused: not a certificate authority"},
      {"two", ca + ca, "Certificate refused: more than one certificate"},
      {"text around it", "hello\n" + ca, "Certificate refused: not a PEM certificate"},
      {"empty", "", "Certificate refused: not a PEM certificate"},
      {"a private key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "Certificate refused: not a PEM certificate"},
      {"too large", std::string(300 * 1024, 'a'), "Certificate refused: larger than 256 KiB"},
  };
  SimMachine machine;
  for (const Case& c : cases) {
    EXPECT_EQ(machine.run(protocol::InstallCert{{c.bytes.begin(), c.bytes.end()}}), failed(c.reply))
        << c.name;
  }
  EXPECT_TRUE(machine.calls().empty());

  // The trust command fails: its text is the reply and the file is gone.
  machine.faults(Json::array({{{"tool", "security"},
                               {"args", "add-trusted-cert"},
                               {"status", 1},
                               {"stderr", "SecTrustSettingsSetTrustSettings: denied\n"}}}));
  EXPECT_EQ(machine.run(protocol::InstallCert{{ca.begin(), ca.end()}}),
            failed("Security command failed: SecTrustSettingsSetTrustSettings: denied\n"));
  for (const auto& entry : fs::directory_iterator(machine.at("/tmp"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("taviscor_mitm_")) << entry.path();
  }
  // Deleting fails for another reason than a missing certificate.
  machine.faults(Json::array({{{"tool", "security"},
                               {"args", "delete-certificate"},
                               {"status", 1},
                               {"stderr", "keychain locked\n"}}}));
  EXPECT_EQ(machine.run(protocol::RemoveCert{""}), failed("Security command failed: keychain locked"));
}

}  // namespace
}  // namespace taviscor::helper

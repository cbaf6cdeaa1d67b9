// Every argument form the system runs through the simulated tools, run as
// real child processes against one laid-out root, with the output the
// callers parse and the state afterwards.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Result {
  int status = -1;
  std::string out, err;
};

class SimMacosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sim_macos_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    auto made = lay_out_root(root_);
    ASSERT_TRUE(made) << made.error();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the tool at `argv[0]` (a macOS path) as `uid` ("" for the console
  // user, who runs without a simulated user id).
  Result run(const Args& argv, std::string_view input = {}, const std::string& uid = "",
             std::vector<std::string> env = {}) const {
    if (!uid.empty()) env.push_back(std::string(kUidVariable) + "=" + uid);
    std::vector<std::string> full = environment_with(env);
    std::erase_if(full, [&](const std::string& e) {
      return (uid.empty() && e.starts_with(std::string(kUidVariable) + "=")) ||
             e.starts_with(std::string(kSessionVariable) + "=");
    });
    ChildSpec spec{root_ / fs::path(argv[0]).relative_path(), argv, full, std::nullopt};
    auto captured = run_capturing(spec, input);
    if (!captured) return {};
    const int status = WIFEXITED(captured->wait_status) ? WEXITSTATUS(captured->wait_status)
                                                        : 128 + WTERMSIG(captured->wait_status);
    return {status, captured->out, captured->err};
  }

  Json state() const {
    auto s = read_state(root_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  }

  void write(const std::string& mac_path, const std::string& text,
             fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    const fs::path file = root_ / fs::path(mac_path).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, perms);
  }

  fs::path root_;
};

constexpr fs::perms kExecutable = fs::perms::owner_all;

// A self-signed certificate for the common name `name`, as PEM.
std::string self_signed_pem(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_sign(cert, key, EVP_sha256());
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(mem, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(mem);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

struct Row {
  std::string what;
  Args argv;
  std::string uid = "0";  // "" runs as the console user
  std::string input;
  int status = 0;
  std::optional<std::string> out;  // exact standard output
  std::string err_has;             // a text standard error must hold
  std::string pointer;             // a JSON pointer into the state...
  Json value;                      // ...and the value it must hold afterwards
  std::vector<std::string> env;
};

const std::string kAnchor = "com.apple/250.TaviscorQUIC";
const std::string kRule = "block drop quick proto udp from any to any port 443\n";
const std::string kLogin = "/Users/alex/Library/Keychains/login.keychain-db";
const std::string kSystem = "/Library/Keychains/System.keychain";
const std::string kService = "com.taviscor.rendezvous_secret";

TEST_F(SimMacosTest, EveryArgumentFormGivesTheParsedOutputAndState) {
  write("/var/run/taviscor_helper.sock", "");
  write("/Users/alex/.zshrc", "");
  write("/tmp/taviscor_mitm_00000000000000ff.pem", self_signed_pem("mitmproxy"));
  write("/Applications/Taviscor Desktop.app/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
        "    <key>CFBundleIdentifier</key>\n    <string>com.taviscor.desktop</string>\n"
        "    <key>CFBundleName</key>\n    <string>Taviscor &amp; Co</string>\n</dict>\n</plist>\n");
  write("/Applications/Taviscor.app/Contents/MacOS/Taviscor",
        "#!/bin/sh\necho \"$1 ${TAVISCOR_EXTENSION_MONITORING_SOCKET_PATH-unset}\"\n"
        "[ \"$1\" = --stop-proxy ] && { echo 'stop refused' >&2; exit 3; }\nexit 0\n",
        kExecutable);
  const std::string asuser = "/bin/launchctl";
  const std::vector<Row> rows = {
      // The console user and its name.
      {"console owner", {"/usr/bin/stat", "-f", "%u", "/dev/console"}, "0", "", 0, "501\n"},
      {"user name", {"/usr/bin/id", "-nu", "501"}, "0", "", 0, "alex\n"},
      {"unknown user", {"/usr/bin/id", "-nu", "777"}, "0", "", 1, "", "no such user"},
      {"socket owner",
       {"/usr/sbin/chown", "501", "/var/run/taviscor_helper.sock"},
       "0",
       "",
       0,
       "",
       "",
       "/file_owners/~1var~1run~1taviscor_helper.sock/uid",
       501},
      {"profile owner",
       {"/usr/sbin/chown", "-h", "alex:staff", "/Users/alex/.zshrc"},
       "0",
       "",
       0,
       "",
       "",
       "/file_owners/~1Users~1alex~1.zshrc",
       {{"uid", 501}, {"gid", 20}}},
      {"chown needs root",
       {"/usr/sbin/chown", "alex:staff", "/Users/alex/.zshrc"},
       "",
       "",
       1,
       "",
       "Operation not permitted"},
      // Web proxies of the network service.
      {"web proxy",
       {"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/web_proxy",
       {{"server", "127.0.0.1"}, {"port", 8080}, {"enabled", true}, {"authenticated", false}}},
      {"secure web proxy",
       {"/usr/sbin/networksetup", "-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "8080"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/secure_web_proxy/port",
       8080},
      {"web proxy on",
       {"/usr/sbin/networksetup", "-setwebproxystate", "Wi-Fi", "on"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/web_proxy/enabled",
       true},
      {"secure web proxy on",
       {"/usr/sbin/networksetup", "-setsecurewebproxystate", "Wi-Fi", "on"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/secure_web_proxy/enabled",
       true},
      {"web proxy read back",
       {"/usr/sbin/networksetup", "-getwebproxy", "Wi-Fi"},
       "",
       "",
       0,
       "Enabled: Yes\nServer: 127.0.0.1\nPort: 8080\nAuthenticated Proxy Enabled: 0\n"},
      {"web proxy off keeps the server",
       {"/usr/sbin/networksetup", "-setwebproxystate", "Wi-Fi", "off"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/web_proxy",
       {{"server", "127.0.0.1"}, {"port", 8080}, {"enabled", false}, {"authenticated", false}}},
      {"secure web proxy off",
       {"/usr/sbin/networksetup", "-setsecurewebproxystate", "Wi-Fi", "off"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/secure_web_proxy/enabled",
       false},
      {"unknown service",
       {"/usr/sbin/networksetup", "-setwebproxy", "Ethernet", "127.0.0.1", "8080"},
       "0",
       "",
       4,
       "",
       "Ethernet is not a recognized network service."},
      {"bad port",
       {"/usr/sbin/networksetup", "-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "80x"},
       "0",
       "",
       4,
       "",
       "Invalid port number"},
      {"port out of range",
       {"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "65536"},
       "0",
       "",
       4,
       "",
       "Invalid port number"},
      {"bad state word",
       {"/usr/sbin/networksetup", "-setwebproxystate", "Wi-Fi", "yes"},
       "0",
       "",
       4,
       "",
       "not valid"},
      {"networksetup needs root",
       {"/usr/sbin/networksetup", "-setwebproxystate", "Wi-Fi", "on"},
       "",
       "",
       14,
       "",
       "requires admin"},
      {"IPv6 off",
       {"/usr/sbin/networksetup", "-setv6off", "Wi-Fi"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/ipv6",
       "off"},
      {"IPv6 automatic",
       {"/usr/sbin/networksetup", "-setv6automatic", "Wi-Fi"},
       "0",
       "",
       0,
       "",
       "",
       "/network_services/0/ipv6",
       "automatic"},
      // The packet filter's QUIC anchor.
      {"anchor load",
       {"/sbin/pfctl", "-a", kAnchor, "-f", "-"},
       "0",
       kRule,
       0,
       "",
       "",
       "/pf/anchors/com.apple~1250.TaviscorQUIC",
       Json::array({"block drop quick proto udp from any to any port 443"})},
      {"anchor load again replaces",
       {"/sbin/pfctl", "-a", kAnchor, "-f", "-"},
       "0",
       kRule,
       0,
       "",
       "",
       "/pf/anchors/com.apple~1250.TaviscorQUIC",
       Json::array({"block drop quick proto udp from any to any port 443"})},
      {"bad rule refused",
       {"/sbin/pfctl", "-a", kAnchor, "-f", "-"},
       "0",
       "block drop quick proto udp from any to any port 99999\n",
       1,
       "",
       "stdin:1: syntax error",
       "/pf/anchors/com.apple~1250.TaviscorQUIC/0",
       "block drop quick proto udp from any to any port 443"},
      {"enable", {"/sbin/pfctl", "-e"}, "0", "", 0, "", "pf enabled", "/pf/enabled", true},
      {"enable again", {"/sbin/pfctl", "-e"}, "0", "", 1, "", "pf already enabled", "/pf/enabled", true},
      {"anchor rules", {"/sbin/pfctl", "-a", kAnchor, "-s", "rules"}, "0", "", 0, kRule},
      {"anchor flush",
       {"/sbin/pfctl", "-a", kAnchor, "-F", "rules"},
       "0",
       "",
       0,
       "",
       "rules cleared",
       "/pf/anchors/com.apple~1250.TaviscorQUIC",
       Json::array()},
      {"filter stays enabled", {"/sbin/pfctl", "-s", "info"}, "0", "", 0, "Status: Enabled\n"},
      {"state flush", {"/sbin/pfctl", "-F", "states"}, "0", "", 0, "", "", "/pf/state_flushes", 1},
      {"pfctl needs root", {"/sbin/pfctl", "-e"}, "", "", 1, "", "Permission denied"},
      {"pfctl unknown option", {"/sbin/pfctl", "-x"}, "0", "", 1, "", "usage"},
      // DNS and mDNSResponder.
      {"cache flush", {"/usr/bin/dscacheutil", "-flushcache"}, "0", "", 0, "", "", "/dns_cache_flushes", 1},
      {"mDNSResponder reload",
       {"/usr/bin/killall", "-HUP", "mDNSResponder"},
       "0",
       "",
       0,
       "",
       "",
       "/system_daemons/mDNSResponder/signals",
       Json::array({SIGHUP})},
      {"killall finds nothing",
       {"/usr/bin/killall", "-HUP", "nosuchdaemon"},
       "0",
       "",
       1,
       "",
       "No matching processes"},
      // The console user's login shell and the default route.
      {"login shell",
       {"/usr/bin/dscl", ".", "-read", "/Users/alex", "UserShell"},
       "0",
       "",
       0,
       "UserShell: /bin/zsh\n"},
      {"unknown record",
       {"/usr/bin/dscl", ".", "-read", "/Users/nobody", "UserShell"},
       "0",
       "",
       56,
       "",
       "eDSRecordNotFound"},
      {"default route", {"/sbin/route", "-n", "get", "default"}, "0", "", 0, std::nullopt},
      // The bundle identifier of an application bundle.
      {"bundle identifier",
       {"/usr/bin/plutil", "-extract", "CFBundleIdentifier", "raw", "-o", "-",
        "/Applications/Taviscor Desktop.app/Contents/Info.plist"},
       "0",
       "",
       0,
       "com.taviscor.desktop\n"},
      {"entities decoded",
       {"/usr/bin/plutil", "-extract", "CFBundleName", "raw", "-o", "-",
        "/Applications/Taviscor Desktop.app/Contents/Info.plist"},
       "0",
       "",
       0,
       "Taviscor & Co\n"},
      {"missing key",
       {"/usr/bin/plutil", "-extract", "CFBundleVersion", "raw", "-o", "-",
        "/Applications/Taviscor Desktop.app/Contents/Info.plist"},
       "0",
       "",
       1,
       "",
       "No value at that key path"},
      {"missing bundle",
       {"/usr/bin/plutil", "-extract", "CFBundleIdentifier", "raw", "-o", "-",
        "/Users/alex/Applications/Taviscor Desktop.app/Contents/Info.plist"},
       "0",
       "",
       1,
       "",
       "file does not exist"},
      // The rendezvous secret in the console user's login keychain.
      {"secret from standard input",
       {asuser, "asuser", "501", "/usr/bin/security", "add-generic-password", "-a", "taviscor", "-s",
        kService, "-U", kLogin, "-w"},
       "0",
       "4f3c\n",
       0,
       "",
       "",
       "/keychains/~1Users~1alex~1Library~1Keychains~1login.keychain-db/generic_passwords/0/password",
       "4f3c"},
      {"secret read",
       {asuser, "asuser", "501", "/usr/bin/security", "find-generic-password", "-a", "taviscor", "-s",
        kService, "-w", kLogin},
       "0",
       "",
       0,
       "4f3c\n"},
      {"secret updated through -i",
       {asuser, "asuser", "501", "/usr/bin/security", "-i"},
       "0",
       "add-generic-password -a taviscor -s " + kService + " -w \"5e 6f\" -U " + kLogin + "\n",
       0,
       "",
       "",
       "/keychains/~1Users~1alex~1Library~1Keychains~1login.keychain-db/generic_passwords/0/password",
       "5e 6f"},
      {"duplicate without -U",
       {asuser, "asuser", "501", "/usr/bin/security", "add-generic-password", "-a", "taviscor", "-s",
        kService, kLogin, "-w"},
       "0",
       "x\n",
       45,
       "",
       "already exists"},
      {"login keychain outside the session",
       {"/usr/bin/security", "find-generic-password", "-a", "taviscor", "-s", kService, "-w", kLogin},
       "0",
       "",
       36,
       "",
       "User interaction is not allowed"},
      {"secret deleted",
       {asuser, "asuser", "501", "/usr/bin/security", "delete-generic-password", "-a", "taviscor", "-s",
        kService, kLogin},
       "0",
       "",
       0,
       std::nullopt,
       "",
       "/keychains/~1Users~1alex~1Library~1Keychains~1login.keychain-db/generic_passwords",
       Json::array()},
      {"no secret",
       {asuser, "asuser", "501", "/usr/bin/security", "find-generic-password", "-a", "taviscor", "-s",
        kService, "-w", kLogin},
       "0",
       "",
       44,
       "",
       "could not be found"},
      {"nothing to delete",
       {asuser, "asuser", "501", "/usr/bin/security", "delete-generic-password", "-a", "taviscor", "-s",
        kService, kLogin},
       "0",
       "",
       44,
       "",
       "could not be found"},
      {"unknown keychain",
       {asuser, "asuser", "501", "/usr/bin/security", "find-generic-password", "-a", "taviscor", "-s",
        kService, "-w", "/Users/root/Library/Keychains/login.keychain-db"},
       "0",
       "",
       44,
       "",
       "could not be found"},
      // The interception CA in the System keychain.
      {"trust as root",
       {asuser, "asuser", "501", "/usr/bin/security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k",
        kSystem, "/tmp/taviscor_mitm_00000000000000ff.pem"},
       "0",
       "",
       0,
       "",
       "",
       "/keychains/~1Library~1Keychains~1System.keychain/certificates/0/trust",
       {{"result", "trustRoot"}, {"domain", "admin"}}},
      {"not a certificate",
       {asuser, "asuser", "501", "/usr/bin/security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k",
        kSystem, "/Users/alex/.zshrc"},
       "0",
       "",
       1,
       "",
       "Unknown format"},
      {"trust needs root",
       {"/usr/bin/security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k", kSystem,
        "/tmp/taviscor_mitm_00000000000000ff.pem"},
       "",
       "",
       1,
       "",
       "authorization was denied"},
      {"certificate found",
       {"/usr/bin/security", "find-certificate", "-c", "mitm", "-Z", kSystem},
       "",
       "",
       0,
       std::nullopt},
      {"certificate removed",
       {"/usr/bin/security", "delete-certificate", "-c", "mitmproxy", kSystem},
       "0",
       "",
       0,
       "",
       "",
       "/keychains/~1Library~1Keychains~1System.keychain/certificates",
       Json::array()},
      {"certificate already removed",
       {"/usr/bin/security", "delete-certificate", "-c", "mitmproxy", kSystem},
       "0",
       "",
       44,
       "",
       "The specified item could not be found"},
      {"certificate not found",
       {"/usr/bin/security", "find-certificate", "-c", "mitmproxy", "-Z", kSystem},
       "",
       "",
       44,
       ""},
      // Session variables of the console user.
      {"session variable set",
       {asuser, "asuser", "501", "/bin/launchctl", "setenv", "HTTP_PROXY", "http://127.0.0.1:8080"},
       "0",
       "",
       0,
       "",
       "",
       "/launchd/user_env/501/HTTP_PROXY",
       "http://127.0.0.1:8080"},
      {"session variable read by the user",
       {"/bin/launchctl", "getenv", "HTTP_PROXY"},
       "",
       "",
       0,
       "http://127.0.0.1:8080\n"},
      {"session variable cleared",
       {asuser, "asuser", "501", "/bin/launchctl", "unsetenv", "HTTP_PROXY"},
       "0",
       "",
       0,
       "",
       "",
       "/launchd/user_env/501",
       Json::object()},
      {"unset variable reads empty", {"/bin/launchctl", "getenv", "HTTP_PROXY"}, "", "", 0, ""},
      {"asuser needs root",
       {asuser, "asuser", "501", "/bin/launchctl", "getenv", "HTTP_PROXY"},
       "",
       "",
       1,
       "",
       "requires root"},
      {"asuser unknown user",
       {asuser, "asuser", "777", "/bin/launchctl", "getenv", "X"},
       "0",
       "",
       3,
       "",
       "Could not find domain"},
      // The extension host run in the console user's session.
      {"extension host start",
       {asuser, "asuser", "501", "/Applications/Taviscor.app/Contents/MacOS/Taviscor", "--start-proxy"},
       "0",
       "",
       0,
       "--start-proxy /tmp/monitoring.sock\n",
       "",
       "",
       nullptr,
       {"TAVISCOR_EXTENSION_MONITORING_SOCKET_PATH=/tmp/monitoring.sock"}},
      {"extension host failure passes through",
       {asuser, "asuser", "501", "/Applications/Taviscor.app/Contents/MacOS/Taviscor", "--stop-proxy"},
       "0",
       "",
       3,
       "--stop-proxy unset\n",
       "stop refused"},
      {"program outside the machine",
       {asuser, "asuser", "501", "/nonexistent/Taviscor", "--start-proxy"},
       "0",
       "",
       1,
       "",
       "Could not exec"},
      // The administrator prompt.
      {"admin shell script",
       {"/usr/bin/osascript", "-e", "do shell script \"id -u\" with administrator privileges"},
       "",
       "",
       0,
       "0\n"},
      {"user shell script", {"/usr/bin/osascript", "-e", "do shell script \"id -u\""}, "", "", 0, "501\n"},
      {"failing shell script",
       {"/usr/bin/osascript", "-e",
        "do shell script \"echo \\\"no way\\\" >&2; exit 3\" with administrator privileges"},
       "",
       "",
       1,
       "",
       "execution error: no way (3)"},
      {"not AppleScript",
       {"/usr/bin/osascript", "-e", "tell application \"Finder\" to quit"},
       "",
       "",
       1,
       "",
       "syntax error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Result result = run(row.argv, row.input, row.uid, row.env);
    EXPECT_EQ(result.status, row.status) << result.err;
    if (row.out) {
      EXPECT_EQ(result.out, *row.out);
    }
    if (!row.err_has.empty()) {
      EXPECT_THAT(result.err, HasSubstr(row.err_has));
    }
    if (!row.pointer.empty()) {
      const Json s = state();
      const Json::json_pointer pointer(row.pointer);
      ASSERT_TRUE(s.contains(pointer)) << s.dump(2);
      EXPECT_EQ(s[pointer], row.value);
    }
  }
  // Outputs that the callers only test for presence, read as they read them.
  EXPECT_THAT(run({"/sbin/route", "-n", "get", "default"}).out, HasSubstr("gateway: 192.168.1.1\n"));
  write("/tmp/taviscor_mitm_00000000000000ff.pem", self_signed_pem("mitmproxy"));
  const Result trusted = run({"/usr/bin/security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k", kSystem,
                              "/tmp/taviscor_mitm_00000000000000ff.pem"},
                             {}, "0");
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_THAT(run({"/usr/bin/security", "find-certificate", "-c", "mitmproxy", "-Z", kSystem}, {}, "").out,
              HasSubstr("SHA-1 hash: "));
  EXPECT_EQ(run({"/usr/bin/security", "find-certificate", "-c", "mitmproxy", "-Z", kSystem}, {}, "").status,
            0);
}

TEST_F(SimMacosTest, LaysOutEveryToolAndTheConsoleUser) {
  for (const ToolPath& tool : tool_paths()) {
    const fs::path launcher = root_ / fs::path(tool.mac_path).relative_path();
    EXPECT_EQ(::access(launcher.c_str(), X_OK), 0) << launcher;
  }
  const Json s = state();
  EXPECT_EQ(s["console_uid"], 501);
  EXPECT_EQ(s["network_services"][0]["name"], "Wi-Fi");
  EXPECT_EQ(run({"/usr/sbin/networksetup", "-listallnetworkservices"}).out,
            "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
  // Laying out the same root again keeps the state.
  ASSERT_EQ(run({"/usr/bin/dscacheutil", "-flushcache"}).status, 0);
  ASSERT_TRUE(lay_out_root(root_));
  EXPECT_EQ(state()["dns_cache_flushes"], 1);
}

TEST_F(SimMacosTest, NoSecretReachesTheCallLog) {
  const std::string secret = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  ASSERT_EQ(run({"/bin/launchctl", "asuser", "501", "/usr/bin/security", "add-generic-password", "-a",
                 "taviscor", "-s", kService, "-U", kLogin, "-w"},
                secret + "\n", "0")
                .status,
            0);
  ASSERT_EQ(run({"/bin/launchctl", "asuser", "501", "/usr/bin/security", "add-generic-password", "-a",
                 "taviscor", "-s", kService, "-w", secret, "-U", kLogin},
                {}, "0")
                .status,
            0);
  ASSERT_EQ(
      run({"/bin/launchctl", "asuser", "501", "/usr/bin/security", "-i"},
          "add-generic-password -a taviscor -s " + kService + " -w " + secret + " -U " + kLogin + "\n", "0")
          .status,
      0);
  std::ifstream in(call_log_file(root_));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_THAT(log, HasSubstr("<redacted>"));
  auto calls = read_call_log(root_);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 6u);  // each launchctl call and the security call it ran
  EXPECT_EQ((*calls)[0]["tool"], "security");
  EXPECT_EQ((*calls)[0]["session"], "501");
  EXPECT_EQ((*calls)[1]["tool"], "launchctl");
  EXPECT_EQ((*calls)[1]["status"], 0);
}

TEST_F(SimMacosTest, InjectedFailureReachesTheCallerAndChangesNothing) {
  ASSERT_TRUE(write_faults(root_, Json::array({{{"tool", "networksetup"},
                                                {"args", "^-setsecurewebproxy Wi-Fi "},
                                                {"status", 7},
                                                {"stderr", "** Error: injected\n"},
                                                {"times", 1}}})));
  const Args command = {"/usr/sbin/networksetup", "-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "8080"};
  const Result failed = run(command, {}, "0");
  EXPECT_EQ(failed.status, 7);
  EXPECT_EQ(failed.err, "** Error: injected\n");
  EXPECT_EQ(state()["network_services"][0]["secure_web_proxy"]["port"], 0);
  // A fault of another tool or other arguments does not apply; a used-up fault is gone.
  EXPECT_EQ(run({"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"}, {}, "0").status, 0);
  EXPECT_EQ(run(command, {}, "0").status, 0);
  EXPECT_EQ(state()["network_services"][0]["secure_web_proxy"]["port"], 8080);
  auto calls = read_call_log(root_);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0]["injected"], true);
  EXPECT_EQ((*calls)[0]["status"], 7);
  EXPECT_FALSE((*calls)[2].contains("injected"));
}

TEST_F(SimMacosTest, ConcurrentChangesLoseNothing) {
  constexpr int kWriters = 4, kEach = 6;
  std::vector<std::thread> writers;
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "VAR_" + std::to_string(w) + "_" + std::to_string(i);
        if (run({"/bin/launchctl", "setenv", name, std::to_string(i)}, {}, "").status != 0) ++failures[w];
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  const Json env = state()["launchd"]["user_env"]["501"];
  EXPECT_EQ(env.size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace taviscor::sim_macos

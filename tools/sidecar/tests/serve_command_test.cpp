// The stand-in as the application runs it: its command line is checked, and
// "prime-ca" writes a CA certificate the keychain stand-in accepts.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "taviscor/sidecar/ca.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::sidecar {
namespace {

namespace fs = std::filesystem;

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

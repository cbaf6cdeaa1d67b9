#include "taviscor/delivery/manifest_source.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "stand_in_server.hpp"
#include "support/delivery_test_support.hpp"
#include "support/run_task.hpp"

namespace taviscor::delivery {
namespace {

using testing::Json;
using testing::key;
using testing::run;
using testing::TestKey;

constexpr std::string_view kToml = R"(
manifest_version = 1
release_id = "rel-toml"
channel = "dev"
created_at = "2026-05-12T20:23:23Z"
manifest_key_id = "dev-local-2026-04"
[release]
min_supported_app_version = "0.1.0"
)";

ManifestSourceOptions options(bool development, RunMode caller = RunMode::development) {
  ManifestSourceOptions o;
  o.development_mode = development;
  o.caller_run_mode = caller;
  o.keys = testing::table_with(key(), {"prod-2026-04", "root-2026-01"});
  return o;
}

TEST(ParseManifest, TheHintOrTheFirstCharacterChoosesTheForm) {
  const ManifestKeyTable keys = testing::table_with(key(), {"prod-2026-04"});
  const std::string signed_text = testing::signed_envelope(testing::base_manifest("prod-2026-04"), key());
  const std::string toml(kToml);

  EXPECT_TRUE(parse_manifest(" \n\t" + signed_text, std::nullopt, false, keys));
  // Other white space also selects the envelope, whose reader then refuses it.
  auto ideographic = parse_manifest("\u3000" + signed_text, std::nullopt, false, keys);
  ASSERT_FALSE(ideographic);
  EXPECT_EQ(ideographic.error().kind, DeliveryErrorKind::Json);
  EXPECT_TRUE(parse_manifest(signed_text, "toml", false, keys));

  auto strict_toml = parse_manifest(toml, std::nullopt, false, keys);
  ASSERT_FALSE(strict_toml);
  EXPECT_EQ(strict_toml.error().kind, DeliveryErrorKind::InvalidManifest);

  auto dev_toml = parse_manifest(toml, std::nullopt, true, keys);
  ASSERT_TRUE(dev_toml) << dev_toml.error().diagnostic();
  EXPECT_EQ(dev_toml->release_id, "rel-toml");

  auto hinted = parse_manifest(toml, "json", true, keys);
  ASSERT_FALSE(hinted);
  EXPECT_EQ(hinted.error().kind, DeliveryErrorKind::Json);
  auto upper_hint = parse_manifest(toml, "JSON", true, keys);
  EXPECT_TRUE(upper_hint);

  // The byte-order mark is not white space: without the hint it is not JSON.
  auto bom = parse_manifest("\xEF\xBB\xBF" + signed_text, std::nullopt, false, keys);
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().kind, DeliveryErrorKind::InvalidManifest);
  bom = parse_manifest("\xEF\xBB\xBF" + signed_text, "json", false, keys);
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().kind, DeliveryErrorKind::Json);

  auto empty = parse_manifest("", std::nullopt, true, keys);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, DeliveryErrorKind::TomlDe);
  EXPECT_NE(empty.error().detail.find("manifest_version"), std::string::npos);

  auto invalid = parse_manifest(
      toml +
          "\n[[actions]]\nid = \"\"\napply_order = 1\nrequired = true\nkind = \"healthcheck\"\n"
          "[[actions]]\nid = \"\"\napply_order = 1\nrequired = true\nkind = \"healthcheck\"\n",
      std::nullopt, true, keys);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().detail, "duplicate apply_order: 1");
}

TEST(ParseManifest, FormatHintComesFromTheLastSegment) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"dev.manifest.json", "json"},
      {"/a/b/manifest", std::nullopt},
      {".json", std::nullopt},
      {"manifest.", ""},
      {"/a/..", std::nullopt},
      {"/", std::nullopt},
      {"x/m.json/", "json"},
      {"x/m.toml/.", "toml"},
      {"..json", "json"},
  };
  for (const auto& [path, hint] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(format_hint_of(path), hint);
  }
}

TEST(FilesystemManifestBackend, ReadsTheFileWithItsHintAndMode) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "manifest.toml", kToml);
  testing::write_file(dir.path() / "dev.manifest.json",
                      testing::signed_envelope(testing::base_manifest("prod-2026-04"), key()));
  testing::write_file(dir.path() / "bad.toml", "release_id = \"\xff\"");

  asio::thread_pool pool(1);
  auto dev = options(true);
  dev.blocking_executor = pool.get_executor();
  EXPECT_TRUE(run(FilesystemManifestBackend(dir.path() / "manifest.toml", dev).fetch_manifest()));
  EXPECT_TRUE(
      run(FilesystemManifestBackend(dir.path() / "dev.manifest.json", options(false)).fetch_manifest()));

  // The source's flag counts only for a caller in development run mode.
  auto production_caller =
      FilesystemManifestBackend(dir.path() / "manifest.toml", options(true, RunMode::production));
  auto refused = run(production_caller.fetch_manifest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DeliveryErrorKind::InvalidManifest);

  for (const char* name : {"missing.json", "bad.toml"}) {
    auto failed = FilesystemManifestBackend(dir.path() / name, dev).fetch_manifest_blocking();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DeliveryErrorKind::Io);
  }
}

class HttpManifestBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_dir_ = new testing::TempDir();
    ASSERT_TRUE(testing::run_fixture_generator("tls-cert " + cert().string() + " " +
                                               (tls_dir_->path() / "key.pem").string()));
  }
  static void TearDownTestSuite() {
    delete tls_dir_;
    tls_dir_ = nullptr;
  }
  static std::filesystem::path cert() { return tls_dir_->path() / "cert.pem"; }
  static tools::StandInOptions tls() {
    return {.tls_certificate_file = cert().string(), .tls_key_file = (tls_dir_->path() / "key.pem").string()};
  }
  static ManifestSourceOptions strict() {
    auto o = options(false);
    o.http.ca_file = cert().string();
    o.http.low_speed_window = std::chrono::seconds(1);
    return o;
  }
  static inline testing::TempDir* tls_dir_ = nullptr;
};

TEST_F(HttpManifestBackendTest, StrictModeFetchesOverHttpsOnly) {
  tools::StandInServer secure(tls());
  ASSERT_TRUE(secure.start()) << secure.error();
  tools::StandInServer plain;
  ASSERT_TRUE(plain.start()) << plain.error();
  const std::string signed_text = testing::signed_envelope(testing::base_manifest("prod-2026-04"), key());
  secure.serve("/manifest.json", signed_text);
  secure.serve("/page", "<html>not a manifest</html>");
  secure.serve("/missing", "gone", 404);
  secure.redirect("/moved", plain.base_url() + "/manifest.json");
  plain.serve("/manifest.json", signed_text);

  // The transfer runs on the blocking pool it was given; without one the
  // fetch is refused before any request.
  asio::thread_pool pool(1);
  auto pooled = strict();
  pooled.blocking_executor = pool.get_executor();
  auto fetched = run(HttpManifestBackend(secure.base_url() + "/manifest.json", pooled).fetch_manifest());
  ASSERT_TRUE(fetched) << fetched.error().diagnostic();
  EXPECT_EQ(fetched->release_id, "rel-1");
  const auto served = secure.requests().size();
  auto inline_refused =
      run(HttpManifestBackend(secure.base_url() + "/manifest.json", strict()).fetch_manifest());
  ASSERT_FALSE(inline_refused);
  EXPECT_EQ(inline_refused.error().kind, DeliveryErrorKind::Platform);
  EXPECT_EQ(secure.requests().size(), served);

  const std::pair<std::string, DeliveryErrorKind> failures[] = {
      {secure.base_url() + "/page", DeliveryErrorKind::InvalidManifest},
      {secure.base_url() + "/missing", DeliveryErrorKind::Http},
      {secure.base_url() + "/moved", DeliveryErrorKind::Http},
  };
  for (const auto& [url, kind] : failures) {
    SCOPED_TRACE(url);
    auto failed = HttpManifestBackend(url, strict()).fetch_manifest_blocking();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, kind) << failed.error().diagnostic();
  }
  // The redirect to plain HTTP was refused, not followed.
  EXPECT_TRUE(plain.requests().empty());

  for (const std::string& url :
       std::vector<std::string>{plain.base_url() + "/manifest.json", "HTTPS://127.0.0.1/manifest.json"}) {
    auto refused = HttpManifestBackend(url, strict()).fetch_manifest_blocking();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "manifest URL must use HTTPS in strict mode: " + url);
  }
  auto production_caller = strict();
  production_caller.development_mode = true;
  production_caller.caller_run_mode = RunMode::production;
  EXPECT_FALSE(
      HttpManifestBackend(plain.base_url() + "/manifest.json", production_caller).fetch_manifest_blocking());
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpManifestBackendTest, DevelopmentModeTakesPlainHttpAndUnsignedToml) {
  tools::StandInServer plain;
  ASSERT_TRUE(plain.start());
  plain.serve("/manifest", std::string(kToml));
  plain.serve("/empty", "", 204);
  plain.serve("/bytes", std::string(kToml) + "\n# \xff\xfe\n");
  for (const char* path : {"/manifest", "/bytes"}) {
    auto fetched = HttpManifestBackend(plain.base_url() + path, options(true)).fetch_manifest_blocking();
    ASSERT_TRUE(fetched) << fetched.error().diagnostic();
  }
  auto empty = HttpManifestBackend(plain.base_url() + "/empty", options(true)).fetch_manifest_blocking();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, DeliveryErrorKind::TomlDe);
  auto unparsable = HttpManifestBackend("http://[::1", options(true)).fetch_manifest_blocking();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind, DeliveryErrorKind::Http);
  auto other_scheme = HttpManifestBackend("file:///etc/passwd", options(true)).fetch_manifest_blocking();
  ASSERT_FALSE(other_scheme);
  EXPECT_EQ(other_scheme.error().kind, DeliveryErrorKind::Http);
}

TEST_F(HttpManifestBackendTest, OversizedAndStalledBodiesEndTheTransfer) {
  tools::StandInServer secure(tls());
  ASSERT_TRUE(secure.start());
  secure.serve("/big", std::string(4096, '{'));
  secure.stall("/stall", "{\"manifest\":", 600);
  auto limited = strict();
  limited.http.max_manifest_bytes = 1024;
  for (const char* path : {"/big", "/stall"}) {
    SCOPED_TRACE(path);
    auto failed = HttpManifestBackend(secure.base_url() + path, limited).fetch_manifest_blocking();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DeliveryErrorKind::Http) << failed.error().diagnostic();
  }
}

}  // namespace
}  // namespace taviscor::delivery

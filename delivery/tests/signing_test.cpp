/*
 * Runs read_signed_manifest over signed envelopes and checks which are accepted and with which
 * error the others are refused. One envelope comes ready made from the Python fixture generator;
 * the others are signed here with the per-process test key, then changed, dumped to text and read
 * back. The read takes the text, a development flag and a table from key id to public key, so a
 * test steers the outcome through these three. Expected error texts are compared closely, so
 * rewording a message or reordering the checks breaks rows here.
 */
#include "taviscor/delivery/signing.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/delivery_test_support.hpp"

namespace taviscor::delivery {
namespace {

using testing::Json;
using testing::key;
using testing::TestKey;

// The envelope is signed outside the C++ code, so equal canonical text shows that both sides
// serialise a manifest to the same bytes. The other tests sign through canonical_manifest_bytes
// itself and could not notice a difference.
TEST(SignedManifest, ProducerFixtureVerifiesOverTheSameCanonicalBytes) {
  testing::TempDir dir;
  const auto fixture_path = dir.path() / "fixture.json";
  ASSERT_TRUE(testing::run_fixture_generator("signed-manifest " + fixture_path.string()));
  const Json fixture = Json::parse(testing::read_file(fixture_path));
  const ManifestKeyTable keys{{fixture["key_id"], fixture["public_key_hex"]}};
  const std::string envelope = fixture["envelope_text"];

  auto manifest = read_signed_manifest(envelope, false, keys);
  ASSERT_TRUE(manifest) << manifest.error().diagnostic();
  EXPECT_EQ(canonical_manifest_bytes(*manifest), fixture["canonical_text"].get<std::string>());
  EXPECT_EQ(manifest->components[2].bundle->platforms.begin()->first, "Darwin-arm64");

  // One changed byte of a known value breaks the signature.
  std::string changed = envelope;
  // The timestamp is exactly 20 characters and its replacement is as long, so the JSON stays well
  // formed and only signed content differs. If the fixture lost this timestamp, find would give
  // npos and replace would throw instead of leaving the text unchanged.
  changed.replace(changed.find("2026-05-12T20:23:23Z"), 20, "2026-05-12T20:23:24Z");
  auto refused = read_signed_manifest(changed, false, keys);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail.starts_with("signature verification failed: "))
      << refused.error().detail;
}

// One row of the table below: an edit to a correctly signed envelope and the result the read must
// give.
struct EnvelopeCase {
  std::string name;
  bool development_mode;
  // Runs after signing and nothing is signed again, so an edit to a known manifest value leaves a
  // signature that no longer fits.
  std::function<void(Json&)> change;  // on the signed envelope
  // A text starting with "json:" expects the Json error kind and may stand anywhere in the detail.
  // Other non-empty texts expect InvalidManifest.
  std::string error;                  // exact text, or a prefix ending in ": "; empty: accepted
};

// Each row breaks one thing, so its text shows which check answered. The signature rows differ by
// length: 126 digits decode to 63 bytes, 127 is an odd count and cannot be decoded, and "g" plus
// 127 digits has the right length of 128 but one bad digit.
TEST(SignedManifest, ChecksRunInTheirOrderWithTheirTexts) {
  // The explicit return type matters: without it the lambda would return a copy and the edits in
  // the rows would be lost.
  const auto sig = [](Json& e) -> Json& { return e["signature"]; };
  const EnvelopeCase cases[] = {
      {"valid prod", false, [](Json&) {}, ""},
      {"valid prod in development", true, [](Json&) {}, ""},
      {"other member order and unknown members", false,
       [](Json& e) {
         // Accepted although the manifest gains a member after signing, because the signature
         // covers the canonical bytes of the fields that were read, and x-unknown is not among
         // them.
         Json reordered;
         reordered["signature"] = e["signature"];
         reordered["extra"] = {1, 2};
         reordered["manifest"] = e["manifest"];
         reordered["manifest"]["x-unknown"] = "y";
         e = reordered;
       },
       ""},
      {"positional envelope", false,
       [](Json& e) {
         // The array form has no member names, so position decides: manifest first, then key id,
         // algorithm and signature.
         e = Json::array({e["manifest"],
                          Json::array({e["signature"]["key_id"], "ed25519", e["signature"]["signature"]})});
       },
       ""},
      {"three-element envelope", false, [](Json& e) { e = Json::array({e["manifest"], e["signature"], 1}); },
       "json:invalid length 3, expected struct SignedReleaseManifest with 2 elements"},
      {"changed created_at", false, [](Json& e) { e["manifest"]["created_at"] = "2026-05-12T20:23:24Z"; },
       "signature verification failed: "},
      {"swapped components", false,
       [](Json& e) { std::swap(e["manifest"]["components"][0], e["manifest"]["components"][1]); },
       "signature verification failed: "},
      {"target slot added", false, [](Json& e) { e["manifest"]["components"][0]["target_slot"] = "active"; },
       "signature verification failed: "},
      {"blank key id", false, [&](Json& e) { sig(e)["key_id"] = " "; },
       "manifest signature key_id must not be empty"},
      {"empty algorithm", false, [&](Json& e) { sig(e)["algorithm"] = ""; },
       "manifest signature algorithm must not be empty"},
      {"tab signature", false, [&](Json& e) { sig(e)["signature"] = "\t\t"; },
       "manifest signature must not be empty"},
      {"other algorithm name", false, [&](Json& e) { sig(e)["algorithm"] = "EdDSA"; }, ""},
      {"null key id", false, [&](Json& e) { sig(e)["key_id"] = nullptr; }, "json:invalid type: null"},
      {"key id with trailing blank", false, [&](Json& e) { sig(e)["key_id"] = "prod-2026-04 "; },
       "manifest signature key_id must match manifest_key_id"},
      {"dev key in strict mode", false,
       [&](Json& e) { sig(e)["key_id"] = e["manifest"]["manifest_key_id"] = "dev-local-2026-04"; },
       "key_id 'dev-local-2026-04' is not a production key; only prod-* keys are accepted in strict mode"},
      {"capital Prod in strict mode", false,
       [&](Json& e) { sig(e)["key_id"] = e["manifest"]["manifest_key_id"] = "Prod-2026-04"; },
       "key_id 'Prod-2026-04' is not a production key; only prod-* keys are accepted in strict mode"},
      {"unknown prod key", false,
       [&](Json& e) { sig(e)["key_id"] = e["manifest"]["manifest_key_id"] = "prod-2026-05"; },
       "unknown manifest key_id: prod-2026-05"},
      {"dev key skips the check in development", true,
       [&](Json& e) {
         // Both ids change together, since a mismatch would be refused with its own text. The key
         // table has no entry for this id, so acceptance also shows that no lookup takes place.
         sig(e)["key_id"] = e["manifest"]["manifest_key_id"] = "dev-local-2026-04";
         sig(e)["signature"] = "placeholder, not hex";
       },
       ""},
      {"dev-local without hyphen is looked up", true,
       [&](Json& e) { sig(e)["key_id"] = e["manifest"]["manifest_key_id"] = "dev-local"; },
       "unknown manifest key_id: dev-local"},
      {"root key is checked in development", true,
       [&](Json& e) { sig(e)["key_id"] = e["manifest"]["manifest_key_id"] = "root-2026-01"; },
       "signature verification failed: "},
      {"126 digits", false, [&](Json& e) { sig(e)["signature"] = std::string(126, 'a'); },
       "signature must be 64 bytes"},
      {"127 digits", false, [&](Json& e) { sig(e)["signature"] = std::string(127, 'a'); },
       "signature is not valid hex: "},
      {"letter g", false, [&](Json& e) { sig(e)["signature"] = "g" + std::string(127, 'a'); },
       "signature is not valid hex: "},
      {"upper-case digits", false,
       [&](Json& e) {
         std::string s = sig(e)["signature"];
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         sig(e)["signature"] = s;
       },
       ""},
  };
  // Both ids carry the same public key. The root-2026-01 row therefore fails because
  // manifest_key_id was changed after signing, not because the key differs.
  const ManifestKeyTable keys = testing::table_with(key(), {"root-2026-01", "prod-2026-04"});
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh envelope for each row keeps one row's edit from reaching the next.
    Json envelope = testing::signed_envelope_json(testing::base_manifest("prod-2026-04"), key());
    row.change(envelope);
    auto read = read_signed_manifest(envelope.dump(), row.development_mode, keys);
    if (row.error.empty()) {
      EXPECT_TRUE(read) << read.error().diagnostic();
    } else if (row.error.starts_with("json:")) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, DeliveryErrorKind::Json);
      // substr(5) drops the five characters of "json:". The rest is searched for, not compared, so
      // the reader may put more text around it.
      EXPECT_NE(read.error().detail.find(row.error.substr(5)), std::string::npos) << read.error().detail;
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, DeliveryErrorKind::InvalidManifest);
      // The trailing ": " marks a prefix whose remainder is left open; without it the whole detail
      // must match.
      if (row.error.ends_with(": ")) {
        EXPECT_TRUE(read.error().detail.starts_with(row.error)) << read.error().detail;
      } else {
        EXPECT_EQ(read.error().detail, row.error);
      }
    }
  }
}

TEST(SignedManifest, ValidationRunsAfterTheSignatureAndTheBuildTableNeedsItsKeys) {
  Json manifest = testing::base_manifest("prod-2026-04");
  // The version is set before signing, so the signature holds and the refusal comes from the
  // version check. Signing also shows that the reader itself takes version 2, since canonical_of
  // would throw otherwise.
  manifest["manifest_version"] = 2;
  const ManifestKeyTable keys = testing::table_with(key(), {"prod-2026-04"});
  auto read = read_signed_manifest(testing::signed_envelope(manifest, key()), false, keys);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().detail, "unsupported manifest version 2 (this build supports version 1)");

  // The test build provides no built-in keys, so a real key id is refused.
  Json valid = testing::base_manifest("prod-2026-04");
  read = read_signed_manifest(testing::signed_envelope(valid, key()), false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().detail, "embedded public key must be 32 bytes");

  // "zz" has the wrong length too, yet the hex error is expected, so decoding comes before the
  // check for 32 bytes.
  const ManifestKeyTable damaged{{"prod-2026-04", "zz"}};
  read = read_signed_manifest(testing::signed_envelope(valid, key()), false, damaged);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().detail.starts_with("embedded public key is not valid hex: "));
}

TEST(SignedManifest, TrailingCharactersAndBrokenJsonAreReaderErrors) {
  const std::string text = testing::signed_envelope(testing::base_manifest("prod-2026-04"), key());
  const ManifestKeyTable keys = testing::table_with(key(), {"prod-2026-04"});
  // In turn: a complete envelope with text after it, one without its closing brace, and one behind
  // a UTF-8 byte order mark.
  for (const std::string& bad :
       {text + " x", text.substr(0, text.size() - 1), std::string("\xEF\xBB\xBF") + text}) {
    auto read = read_signed_manifest(bad, false, keys);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, DeliveryErrorKind::Json);
  }
  // Whitespace on either side of the envelope is no trailing text and is accepted.
  EXPECT_TRUE(read_signed_manifest(" \n" + text + "\n\t", false, keys));
}

}  // namespace
}  // namespace taviscor::delivery

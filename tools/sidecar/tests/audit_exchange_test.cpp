/*
 * Checks how audit requests are built and audit replies are read, without a server or a socket.
 * The expected bytes come from fixtures made by another implementation, so a mistake shared by the
 * sidecar's own sealing and opening would still show. Both directions derive the key from the
 * fixture's secret, and the nonce is passed in so that sealed bytes can be compared exactly. The
 * last test covers deliberately malformed entries and descriptions that must be refused.
 */
#include "taviscor/sidecar/audit_exchange.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "taviscor/common/encoding.hpp"

namespace taviscor::sidecar {
namespace {

// Written by tests/fixtures/make_sidecar_fixtures.py with an independent
// AES-GCM and MessagePack implementation.
ordered_json fixtures() {
  // A missing file leaves the text empty and parse then throws, so the test fails instead of
  // passing with no cases.
  std::ifstream in(std::string(TAVISCOR_SOURCE_DIR) + "/tools/sidecar/tests/fixtures/sidecar_fixtures.json");
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

// Gives the same nonce at every call, which makes the sealed bytes repeatable. AES-GCM must not
// reuse a nonce under one key, so this is for tests only. The hex must decode to no more bytes
// than the nonce holds; the 24 digits used below give 12 bytes.
NonceSource fixed_nonce(const std::string& hex) {
  return [hex]() -> std::expected<protocol::EnvelopeNonce, std::string> {
    protocol::EnvelopeNonce nonce{};
    const std::string bytes = common::hex_decode(hex).value();
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
  };
}

TEST(SidecarAuditExchange, RequestBytesEqualTheIndependentImplementation) {
  const auto all = fixtures();
  ASSERT_EQ(all["requests"].size(), 5u);
  for (const auto& c : all["requests"]) {
    const auto key = protocol::derive_payload_key(c["secret"].get<std::string>());
    const ordered_json description = ordered_json::array({c["entry"]});
    auto entries = read_audit_description(description.dump(), key, fixed_nonce(c["nonce_hex"]));
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().kind, AuditEntry::Kind::request);
    EXPECT_EQ(common::hex_encode((*entries)[0].bytes), c["msgpack_hex"].get<std::string>())
        << c["entry"].dump();
  }
}

TEST(SidecarAuditExchange, RepliesOfTheIndependentImplementationAreRead) {
  const auto all = fixtures();
  for (const auto& c : all["replies"]) {
    const auto key = protocol::derive_payload_key(c["secret"].get<std::string>());
    auto reply = read_audit_reply(common::hex_decode(c["msgpack_hex"].get<std::string>()).value(), key);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    std::vector<std::string> keys;
    for (const auto& [name, value] : reply->fields.items()) keys.push_back(name);
    // The comparison covers order as well as names, so a lost, extra or moved field fails.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"req_id", "translated_content", "type", "user_allowed", "verdict"}));
    // A null in the fixture must come back as no text, not as an empty one.
    if (c["translated_text"].is_null()) {
      EXPECT_FALSE(reply->translated_text.has_value());
    } else {
      EXPECT_EQ(reply->translated_text, c["translated_text"].get<std::string>());
    }
  }
  // A reply sealed under another secret is not taken for plain text.
  const auto& first = all["replies"][0];
  auto wrong = read_audit_reply(common::hex_decode(first["msgpack_hex"].get<std::string>()).value(),
                                protocol::derive_payload_key("another"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("authentication tag mismatch"), std::string::npos);
}

TEST(SidecarAuditExchange, HostileEntriesAndBadDescriptions) {
  const auto key = protocol::derive_payload_key("s3cret");
  auto entries = read_audit_description(
      R"([{"payload_hex": "c1"}, {"raw_hex": "0100000161", "then": "close"}, {"req_id": "a", "then": "reply"}])",
      key, fixed_nonce("000000000000000000000000"));
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ((*entries)[0].kind, AuditEntry::Kind::payload);
  EXPECT_EQ((*entries)[0].bytes, "\xc1");
  EXPECT_EQ((*entries)[1].kind, AuditEntry::Kind::raw);
  // The length 5 keeps the two zero bytes, at which a C string would end. The literal is split
  // because a hex escape takes as many digits as follow: "\x01a" would be the single byte 0x1a.
  EXPECT_EQ((*entries)[1].bytes, std::string("\x01\x00\x00\x01"
                                             "a",
                                             5));
  EXPECT_TRUE((*entries)[1].close_after);
  EXPECT_EQ((*entries)[2].label, "a");

  // The error is a part of the message, searched for anywhere in it. Entries are counted from 0,
  // so a fault in the second one is reported as "entry 1".
  struct Case {
    std::string description;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "not JSON"},
      {R"({"req_id": "a"})", "an array of entries"},
      {R"([{"req_id": "a", "documnet": {}}])", "entry 0: unknown key \"documnet\""},
      {R"([{}, {"text": "a", "content": "b"}])", "entry 1: a request has one of"},
      {R"([{"payload_hex": "zz"}])", "not hex at offset 0"},
      {R"([{"raw_hex": "00", "req_id": "a"}])", "stand alone"},
      {R"([{"then": "later"}])", "\"then\" is"},
      {R"([{"text": 5}])", "\"text\" must be a text"},
      {R"([7])", "must be an object"},
  };
  for (const auto& c : cases) {
    auto read = read_audit_description(c.description, key, fixed_nonce("000000000000000000000000"));
    ASSERT_FALSE(read.has_value()) << c.description;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.description << " -> " << read.error();
  }
}

}  // namespace
}  // namespace taviscor::sidecar

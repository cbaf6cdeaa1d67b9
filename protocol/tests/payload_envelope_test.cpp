#include "taviscor/protocol/payload_envelope.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/common/encoding.hpp"
#include "taviscor/protocol/message_value.hpp"

namespace taviscor::protocol {
namespace {

// Built once by tests/fixtures/make_envelope_fixtures.py with an independent
// AES-GCM and MessagePack implementation.
nlohmann::json fixtures() {
  std::ifstream in(std::string(TAVISCOR_SOURCE_DIR) + "/protocol/tests/fixtures/envelope_fixtures.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The fixtures' hex texts are well formed; a broken one fails the test.
std::string from_hex(std::string_view hex) {
  auto bytes = common::hex_decode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes.value_or(std::string());
}

EnvelopeNonce nonce_of(std::string_view hex) {
  EnvelopeNonce nonce{};
  const std::string bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

TEST(PayloadEnvelope, AgreesWithTheIndependentImplementation) {
  const auto all = fixtures();
  ASSERT_FALSE(all["envelopes"].empty());
  for (const auto& c : all["envelopes"]) {
    const std::string secret = c["secret"];
    const auto key = derive_payload_key(secret);
    if (c["key_hex"].is_null()) {
      EXPECT_FALSE(key.has_value());
    } else {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(common::hex_encode(*key), c["key_hex"].get<std::string>());
    }
    auto sealed =
        seal_envelope(c["plain"].get<std::string>(), key, nonce_of(c["nonce_hex"].get<std::string>()));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, c["envelope"].get<std::string>()) << secret;
    auto opened = open_envelope(c["envelope"].get<std::string>(), key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, c["plain"].get<std::string>());
  }
}

TEST(PayloadEnvelope, MessagePackBytesAgreeWithTheIndependentImplementation) {
  const auto all = fixtures();
  auto request = decode_message_value(from_hex(all["request"]["msgpack_hex"].get<std::string>()));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(*request, all["request"]["value"]);
  for (const auto& reply : all["replies"]) {
    nlohmann::ordered_json value;
    for (const char* key : {"req_id", "translated_content", "type", "user_allowed", "verdict"})
      value[key] = reply["value"][key];
    const std::string bytes = encode_message_value(value);
    EXPECT_EQ(common::hex_encode(bytes), reply["msgpack_hex"].get<std::string>());
  }
}

TEST(PayloadEnvelope, RefusesWhatDoesNotOpen) {
  const auto key = derive_payload_key("s3cret");
  const auto other = derive_payload_key("other");
  const std::string sealed = *seal_envelope("hello", key, nonce_of("000102030405060708090a0b"));
  std::string flipped = common::base64_decode(sealed).value();
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  const std::vector<std::tuple<std::string, std::optional<PayloadKey>, std::string>> cases = {
      {"wrong key", other, "authentication tag mismatch"},
      {"changed tag", key, "authentication tag mismatch"},
      {"shorter than nonce and tag", key, "sealed content is shorter than its nonce and tag"},
      {"bad base64", key, "content is not canonical standard base64"},
      {"non-zero trailing bits", key, "content is not canonical standard base64"},
      {"non-zero trailing bits before one pad", key, "content is not canonical standard base64"},
  };
  for (const auto& [name, use_key, message] : cases) {
    std::string content = sealed;
    if (name == "changed tag") content = common::base64_encode(flipped);
    if (name == "shorter than nonce and tag") content = common::base64_encode(std::string(27, 'x'));
    if (name == "bad base64") content = "!!!!";
    if (name == "non-zero trailing bits") {
      // 31 sealed bytes end in "X==": setting an unused bit of X keeps the bytes.
      content = *seal_envelope("abc", key, nonce_of("000102030405060708090a0b"));
      constexpr std::string_view kAlphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      char& x = content[content.size() - 3];
      x = kAlphabet[kAlphabet.find(x) ^ 1];
    }
    if (name == "non-zero trailing bits before one pad") {
      // 32 sealed bytes end in "X=": X has two unused bits.
      content = *seal_envelope("abcd", key, nonce_of("000102030405060708090a0b"));
      constexpr std::string_view kAlphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      char& x = content[content.size() - 2];
      x = kAlphabet[kAlphabet.find(x) ^ 2];
    }
    auto opened = open_envelope(content, use_key);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error(), message) << name;
  }
  // Without a key the bytes are the plain text.
  EXPECT_EQ(*open_envelope(common::base64_encode("plain"), std::nullopt), "plain");
}

}  // namespace
}  // namespace taviscor::protocol

#include "taviscor/protocol/message_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taviscor::protocol {
namespace {

TEST(MessageValue, ReadsTheGenericValue) {
  // {"a": [1, -2, 1.5, true, nil, "t"], "b": {}}
  const std::string bytes(
      "\x82\xa1"
      "a\x96\x01\xfe\xcb\x3f\xf8\0\0\0\0\0\0\xc3\xc0\xa1t\xa1"
      "b\x80",
      22);
  auto value = decode_message_value(bytes);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->dump(), R"({"a":[1,-2,1.5,true,null,"t"],"b":{}})");
}

TEST(MessageValue, RepeatedKeyKeepsTheLastValue) {
  auto value = decode_message_value(std::string("\x82\xa1k\x01\xa1k\x02", 7));
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["k"], 2);
}

TEST(MessageValue, RefusesWhatTheGenericValueCannotHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty payload", ""},
      {"truncated map", std::string("\x82\xa1k", 3)},
      {"trailing bytes", std::string("\x80\x80", 2)},
      {"byte array", std::string("\x81\xa1k\xc4\x02"
                                 "ab",
                                 7)},
      {"byte array in an array", std::string("\x91\xc4\x00", 3)},
      {"extension value", std::string("\xd4\x01\x00", 3)},
      {"integer key", std::string("\x81\x01\x02", 3)},
      {"text that is not UTF-8", std::string("\xa2\xc3\x28", 3)},
      {"nesting deeper than 1024", std::string(1025, '\x91') + "\xc0"},
      {"never-ending declared array", std::string("\xdd\xff\xff\xff\xff", 5)},
  };
  for (const auto& [name, bytes] : cases) {
    auto value = decode_message_value(bytes);
    EXPECT_FALSE(value.has_value()) << name;
    if (!value) {
      EXPECT_TRUE(value.error().starts_with("MessagePack decode error: ")) << value.error();
    }
  }
  EXPECT_TRUE(decode_message_value(std::string(1023, '\x91') + "\xc0").has_value());
}

TEST(MessageValue, WritesShortestFormsInTheValuesOrder) {
  nlohmann::ordered_json reply;
  reply["req_id"] = "r";
  reply["translated_content"] = nullptr;
  reply["n"] = 200;
  reply["ok"] = false;
  EXPECT_EQ(encode_message_value(reply),
            std::string("\x84\xa6req_id\xa1r\xb2translated_content\xc0\xa1n\xcc\xc8\xa2ok\xc2", 38));
}

}  // namespace
}  // namespace taviscor::protocol

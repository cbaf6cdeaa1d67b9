/*
 * Checks that a named member is returned as text only when the JSON value is an object and the
 * member is a string; the other cases give nullopt. text_member and text_member_view are held to
 * the same rule, and an empty string still counts as text.
 */
#include "taviscor/common/json_members.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace taviscor::common {
namespace {

TEST(TextMember, OnlyAStringMemberOfAnObjectIsText) {
  const auto object = nlohmann::json::parse(R"({"name": "a", "count": 1, "none": null, "empty": ""})");
  EXPECT_EQ(text_member(object, "name"), "a");
  EXPECT_EQ(text_member(object, "empty"), "");
  EXPECT_EQ(text_member(object, "count"), std::nullopt);
  EXPECT_EQ(text_member(object, "none"), std::nullopt);
  EXPECT_EQ(text_member(object, "missing"), std::nullopt);
  EXPECT_EQ(text_member(nlohmann::json::parse(R"(["name"])"), "name"), std::nullopt);
  EXPECT_EQ(text_member(nlohmann::json("name"), "name"), std::nullopt);
  // The cast picks the pointer overload, where a null document reads like a missing member.
  EXPECT_EQ(text_member(static_cast<const nlohmann::json*>(nullptr), "name"), std::nullopt);
  EXPECT_EQ(text_member(&object, "name"), "a");
  EXPECT_EQ(text_member(nlohmann::ordered_json::parse(R"({"b": "2", "a": "1"})"), "a"), "1");
  EXPECT_EQ(text_member_view(object, "name"), "a");
  EXPECT_EQ(text_member_view(object, "count"), std::nullopt);
  EXPECT_EQ(text_member_view(nlohmann::json::array(), "name"), std::nullopt);
}

}  // namespace
}  // namespace taviscor::common

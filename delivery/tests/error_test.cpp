/*
 * Checks the two texts an error offers: display() gives a fixed label per kind, diagnostic() adds
 * the detail for those who may see it.
 */
#include "taviscor/delivery/error.hpp"

#include <gtest/gtest.h>

namespace taviscor::delivery {
namespace {

// A detail can hold a path or a URL, so it must stay out of the displayed text: the io error made
// from "/secret/path: denied" shows just "io error".
TEST(DeliveryError, DisplayIsTheKindLabelAndNeverTheDetail) {
  const std::pair<DeliveryError, std::string_view> cases[] = {
      {DeliveryError::io("/secret/path: denied"), "io error"},
      {DeliveryError::json("missing field"), "json error"},
      {DeliveryError::toml_de("x"), "toml deserialize error"},
      {DeliveryError::toml_ser("x"), "toml serialize error"},
      {DeliveryError::http("https://cdn/x"), "http error"},
      {DeliveryError::invalid_manifest("release_id must not be empty"), "manifest invalid"},
      {DeliveryError::invalid_plan("x"), "release plan invalid"},
      {DeliveryError::component_not_found("model-pack.x"), "component not found"},
      {DeliveryError::path_not_found("model_root"), "path not found"},
      {DeliveryError::secret("x"), "secret error"},
      {DeliveryError::platform("x"), "platform error"},
  };
  for (const auto& [error, label] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(error.display(), label);
    EXPECT_EQ(("artifact download failed: " + std::string(error.display())).ends_with(label), true);
  }
}

TEST(DeliveryError, DiagnosticNamesTheKindAndTheDetail) {
  // Here the kind is spelled as its enumerator, PathNotFound, where display() says "path not
  // found".
  EXPECT_EQ(DeliveryError::path_not_found("model_root").diagnostic(), "PathNotFound: model_root");
  EXPECT_EQ(DeliveryError::invalid_manifest("x").diagnostic(), "InvalidManifest: x");
}

}  // namespace
}  // namespace taviscor::delivery

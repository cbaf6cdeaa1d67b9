#include "taviscor/desktop/config/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taviscor::desktop::config {
namespace {

TEST(DesktopError, AStepsTextErrorKeepsItsTextWithTheKindGiven) {
  const std::expected<std::string, std::string> secret = std::string("s");
  EXPECT_EQ(with_kind(secret, DesktopErrorKind::failed), DesktopResult<std::string>("s"));
  const std::expected<void, std::string> refused = std::unexpected(std::string("Helper is not installed"));
  EXPECT_EQ(with_kind(refused, DesktopErrorKind::unavailable),
            DesktopResult<void>(std::unexpected(DesktopError::unavailable("Helper is not installed"))));
  EXPECT_TRUE(with_kind(std::expected<void, std::string>(), DesktopErrorKind::failed).has_value());
}

}  // namespace
}  // namespace taviscor::desktop::config

#include "taviscor/desktop/config/modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace taviscor::desktop::config {
namespace {

// Every name reads back as its value; every other text is refused as
// invalid input, with the text quoted.
TEST(ConfigModes, OnlyTheExactNamesAreModes) {
  for (const DetectionMode mode : kDetectionModes) {
    EXPECT_EQ(parse_detection_mode(detection_mode_name(mode)), mode);
  }
  for (const ProxyMode mode : kProxyModes) EXPECT_EQ(parse_proxy_mode(proxy_mode_name(mode)), mode);

  const struct {
    bool detection;  // else the proxy mode
    std::string_view text;
    std::string refusal;
  } refused[] = {
      {true, "", "unknown variant ``, expected `protect` or `monitor`"},
      {true, "Protect", "unknown variant `Protect`, expected `protect` or `monitor`"},
      {true, "monitor ", "unknown variant `monitor `, expected `protect` or `monitor`"},
      {true, "regular", "unknown variant `regular`, expected `protect` or `monitor`"},
      {false, "REGULAR", "unknown variant `REGULAR`, expected `extension` or `regular`"},
      {false, "system", "unknown variant `system`, expected `extension` or `regular`"},
      {false, std::string_view("regular\0", 8),
       std::string("unknown variant `regular\0`, expected ", 37) + "`extension` or `regular`"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(std::string(row.text));
    const DesktopError error =
        row.detection ? parse_detection_mode(row.text).error() : parse_proxy_mode(row.text).error();
    EXPECT_EQ(error, DesktopError::invalid_input(row.refusal));
  }
}

TEST(ConfigModes, SettingKeysAreTheRecordsSevenFields) {
  for (const SettingKey key : kSettingKeys) EXPECT_EQ(parse_setting_key(setting_key_name(key)), key);
  for (const std::string_view other : {"desktop_onboarding_completed", "ollama_integration_enabled",
                                       "Telemetry_enabled", "detection_mode ", ""}) {
    EXPECT_FALSE(parse_setting_key(other)) << other;
  }
  EXPECT_FALSE(is_switch(SettingKey::detection_mode));
  EXPECT_FALSE(is_switch(SettingKey::proxy_mode));
  EXPECT_TRUE(is_switch(SettingKey::telemetry_enabled));
}

}  // namespace
}  // namespace taviscor::desktop::config

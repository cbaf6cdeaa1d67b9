#pragma once

// The frozen SQL texts of every schema version (see migration_sql.cpp).

#include <string_view>

namespace taviscor::store::sql {

extern const std::string_view kV1, kV2, kV3, kV4, kV5, kV6, kV7, kV8, kV9, kV10;
extern const std::string_view kTelemetrySetting;  // version 11 and version 1010
extern const std::string_view kV1001, kV1002, kV1003, kV1004, kV1005, kV1006, kV1007, kV1008, kV1009, kV1011,
    kV1012, kV1013, kV1014, kV1015, kV1016, kV1017, kV1018, kV1019, kV1020;

}  // namespace taviscor::store::sql

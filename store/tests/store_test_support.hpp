#pragma once

// Small queries the store's tests share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/store/sqlite.hpp"

namespace taviscor::store::testing {

// A plain connection without the store's set-up, for building fixtures.
Connection raw_connection(const std::filesystem::path& file);

// Runs a script; a failure fails the test.
void exec(Connection& connection, std::string_view sql);

// Every row of the query, its columns joined by "|" (NULL as "NULL").
std::vector<std::string> query_rows(Connection& connection, std::string_view sql);

// The first column of the first row as an integer.
std::int64_t query_int(Connection& connection, std::string_view sql);

}  // namespace taviscor::store::testing

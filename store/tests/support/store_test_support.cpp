/*
 * Turns SQL text into statements on a given connection and reports trouble as test failures, so a
 * test can build rows and state the expected ones in a line each. The integer query runs the row
 * query and parses its first line.
 */
#include "store_test_support.hpp"
#include <cstdlib>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace taviscor::store::testing {

Connection raw_connection(const std::filesystem::path& file) {
  auto connection = Connection::open(file, OpenMode::read_write_create);
  if (!connection) {
    ADD_FAILURE() << connection.error().detail;
    // There is no connection to hand back, so the process ends here.
    std::abort();
  }
  return std::move(*connection);
}

void exec(Connection& connection, std::string_view sql) {
  auto done = connection.execute_script(sql);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().detail) << "\n" << sql;
}

std::vector<std::string> query_rows(Connection& connection, std::string_view sql) {
  std::vector<std::string> rows;
  auto statement = connection.prepare(sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().detail << "\n" << sql;
    return rows;
  }
  sqlite3_stmt* stmt = statement->handle();
  while (true) {
    auto has_row = statement->step();
    if (!has_row) {
      ADD_FAILURE() << has_row.error().detail << "\n" << sql;
      return rows;
    }
    if (!*has_row) return rows;
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) line += '|';
      // SQLite gives numbers as text too, and a null pointer for NULL. The text is copied at once
      // because the next step ends its life.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      line += text ? text : "NULL";
    }
    rows.push_back(std::move(line));
  }
}

std::int64_t query_int(Connection& connection, std::string_view sql) {
  const auto rows = query_rows(connection, sql);
  if (rows.empty()) {
    ADD_FAILURE() << "no row: " << sql;
    return -1;
  }
  // Parsing stops at the first bar: "7|x" gives 7.
  return std::stoll(rows.front());
}

}  // namespace taviscor::store::testing

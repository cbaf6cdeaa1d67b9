#pragma once

// The store's one statement layer: a thin RAII layer over the SQLite C API
// with a connection, prepared statements with bound parameters, rows read
// by column name, and transactions.
//
// Every statement of the store runs through a connection's statement cache:
// `Connection::execute`, `query_all`, `query_optional` and `query_required`
// prepare a text once per connection and reuse it (connections live in the
// pool for minutes, and the legacy import runs the same dozen statements
// for every row). `prepare` makes a one-off statement, for texts run once.
//
// Values reach SQL only as bound parameters; `execute_script` is for the
// program's own fixed texts (migrations, pragmas), never for outside input.
// Statement texts are the program's own constants too: the cache holds a
// bounded number of them.
//
// Threading: a Connection and its Statements are used by one thread at a time
// (connections are opened without SQLite's own mutex). Every call blocks on
// disk and on other connections' locks (up to the busy time-out): run it on
// a blocking pool, never on an asynchronous runtime's workers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "taviscor/common/result.hpp"
#include "taviscor/store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace taviscor::store {

class Statement;
class CachedStatement;

// Hashing for maps keyed by text that are searched with a string_view,
// without making a std::string per lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

enum class OpenMode {
  read_write,         // the file must exist
  read_write_create,  // created when missing (callers create it first with a safe mode)
};

class Connection {
 public:
  // Opens `path` (":memory:" for a private in-memory database) through the
  // SQLite file layer named `vfs` (nullptr: SQLite's default). Fails with
  // StoreError::Database.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path,
                                               OpenMode mode = OpenMode::read_write,
                                               const char* vfs = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more ";"-separated statements without parameters.
  [[nodiscard]] Result<void> execute_script(std::string_view sql);

  // A one-off statement of `sql` (exactly one statement).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // The statement of `sql` from this connection's cache, prepared on first
  // use; rewound with its parameters cleared when the lease ends. Should the
  // cached statement be lent already (the same text used while it runs), the
  // lease holds a one-off statement instead. A lease must end before its
  // connection does.
  [[nodiscard]] Result<CachedStatement> cached(std::string_view sql);

  // Binds `params` to ?1..?n in order and runs `sql` to the end.
  template <typename... Params>
  [[nodiscard]] Result<void> execute(std::string_view sql, const Params&... params);

  // Every row of `sql`, each read with `read` (Row -> Result<T>). The first
  // row that fails to decode fails the whole list.
  template <typename T, typename Reader, typename... Params>
  [[nodiscard]] Result<std::vector<T>> query_all(std::string_view sql, Reader read, const Params&... params);

  // The first row of `sql` read with `read`; none when it gives no row.
  template <typename T, typename Reader, typename... Params>
  [[nodiscard]] Result<std::optional<T>> query_optional(std::string_view sql, Reader read,
                                                        const Params&... params);

  // The first row of `sql`, where no row breaks an invariant of the store:
  // none is StoreError::Database naming `what`.
  template <typename T, typename Reader, typename... Params>
  [[nodiscard]] Result<T> query_required(std::string_view what, std::string_view sql, Reader read,
                                         const Params&... params);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;
  // False while a transaction is open.
  [[nodiscard]] bool autocommit() const;
  // Switches this connection's triggers off or back on (they are on when it
  // opens). Statements prepared before are prepared again at their next run.
  [[nodiscard]] Result<void> set_triggers(bool on);

  // The last error text of this connection, for error details.
  [[nodiscard]] std::string last_error() const;

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  struct StatementCache;
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;  // finalised before db_ is closed
};

// A read-only view of the current row of a stepped statement. Every getter
// reads the column of the given name and checks its storage type strictly:
// a missing column, a NULL where a value is required or a value of another
// storage type fails with StoreError::Database.
class Row {
 public:
  explicit Row(const Statement& statement) : statement_(&statement) {}

  [[nodiscard]] Result<std::string> text(std::string_view column) const;
  // The text without a copy: valid until the statement steps again, is
  // reset or is finalised.
  [[nodiscard]] Result<std::string_view> text_view(std::string_view column) const;
  [[nodiscard]] Result<std::optional<std::string_view>> optional_text_view(std::string_view column) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view column) const;
  [[nodiscard]] Result<std::int64_t> integer(std::string_view column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  [[nodiscard]] Result<double> real(std::string_view column) const;
  [[nodiscard]] Result<std::optional<double>> optional_real(std::string_view column) const;
  [[nodiscard]] Result<std::vector<unsigned char>> blob(std::string_view column) const;

  // The same reads by position (0-based), for loops over many rows of a
  // statement whose column order the caller wrote: no name is looked up. A
  // missing column or another type fails as the reads by name do.
  [[nodiscard]] Result<std::string_view> text_view(int column) const;
  [[nodiscard]] Result<std::optional<std::string_view>> optional_text_view(int column) const;
  [[nodiscard]] Result<std::int64_t> integer(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(int column) const;
  [[nodiscard]] Result<std::optional<double>> optional_real(int column) const;

  // The column read as the field type `Field` asks for: std::string is
  // text, std::int64_t integer, double real, std::vector<unsigned char>
  // blob, and std::optional of the first three also takes NULL.
  template <typename Field>
  [[nodiscard]] Result<Field> get(std::string_view column) const;

 private:
  struct Cell {
    int index;
    bool null;
  };
  [[nodiscard]] Result<Cell> column(std::string_view name, int wanted_type, bool allow_null) const;
  // The value of a column by position, of that type (or NULL when allowed:
  // then nullptr). One call into the statement per column instead of one
  // per look at it.
  [[nodiscard]] Result<sqlite3_value*> value_at(int index, int wanted_type, bool allow_null) const;
  [[nodiscard]] std::string text_at(int index) const;
  [[nodiscard]] std::string_view text_view_at(int index) const;
  const Statement* statement_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        columns_(std::move(other.columns_)),
        names_unique_(other.names_unique_),
        next_column_(other.next_column_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts and blobs are copied.
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind(int index, int value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] Result<void> bind(int index, double value);
  [[nodiscard]] Result<void> bind(int index, std::string_view value);
  [[nodiscard]] Result<void> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] Result<void> bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] Result<void> bind(int index, std::span<const unsigned char> value);
  [[nodiscard]] Result<void> bind(int index, std::nullptr_t);
  template <typename T>
  [[nodiscard]] Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  template <typename... Params>
  [[nodiscard]] Result<void> bind_all(const Params&... params) {
    int index = 0;
    Result<void> result;
    ((result ? (result = bind(++index, params), 0) : 0), ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when done.
  [[nodiscard]] Result<bool> step();
  // Runs the statement to the end, ignoring rows.
  [[nodiscard]] Result<void> run();
  // Clears bindings and rewinds for another run.
  void reset();

  [[nodiscard]] Row row() const { return Row(*this); }
  // Index of the result column `name`, or -1.
  [[nodiscard]] int column_index(std::string_view name) const;

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt);
  [[nodiscard]] StoreError error(std::string_view what) const;
  // Reads the result column names again (SQLite prepares a kept statement
  // anew after a schema change).
  void map_columns() const;

  sqlite3_stmt* stmt_ = nullptr;
  mutable TextMap<int> columns_;
  // Rows are read column by column in select-list order: while every name
  // is unique, the column after the last one found is tried before the map.
  mutable bool names_unique_ = false;
  mutable int next_column_ = 0;
};

// A statement lent by its connection's cache (Connection::cached).
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)),
        lent_(std::exchange(other.lent_, nullptr)),
        one_off_(std::move(other.one_off_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  friend class Connection;
  CachedStatement(Statement* statement, bool* lent) : statement_(statement), lent_(lent) {}
  explicit CachedStatement(std::unique_ptr<Statement> one_off)
      : statement_(one_off.get()), one_off_(std::move(one_off)) {}

  Statement* statement_ = nullptr;
  bool* lent_ = nullptr;  // the cache entry's flag; nullptr for a one-off
  std::unique_ptr<Statement> one_off_;
};

template <typename Field>
Result<Field> Row::get(std::string_view column) const {
  if constexpr (std::is_same_v<Field, std::string>) {
    return text(column);
  } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
    return optional_text(column);
  } else if constexpr (std::is_same_v<Field, std::int64_t>) {
    return integer(column);
  } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
    return optional_integer(column);
  } else if constexpr (std::is_same_v<Field, double>) {
    return real(column);
  } else if constexpr (std::is_same_v<Field, std::optional<double>>) {
    return optional_real(column);
  } else {
    static_assert(std::is_same_v<Field, std::vector<unsigned char>>, "no column reading for this field type");
    return blob(column);
  }
}

// Reads every row of `statement` with `read` (Row -> Result<T>). The first
// row that fails to decode fails the whole list.
template <typename T, typename Reader>
[[nodiscard]] Result<std::vector<T>> read_all(Statement& statement, Reader read) {
  std::vector<T> rows;
  while (true) {
    TAVISCOR_ASSIGN_OR_RETURN(const bool has_row, statement.step());
    if (!has_row) return rows;
    TAVISCOR_ASSIGN_OR_RETURN(auto row, read(statement.row()));
    rows.push_back(std::move(row));
  }
}

template <typename... Params>
Result<void> Connection::execute(std::string_view sql, const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, cached(sql));
  TAVISCOR_RETURN_IF_ERROR(statement->bind_all(params...));
  return statement->run();
}

template <typename T, typename Reader, typename... Params>
Result<std::vector<T>> Connection::query_all(std::string_view sql, Reader read, const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, cached(sql));
  TAVISCOR_RETURN_IF_ERROR(statement->bind_all(params...));
  return read_all<T>(*statement, read);
}

template <typename T, typename Reader, typename... Params>
Result<std::optional<T>> Connection::query_optional(std::string_view sql, Reader read,
                                                    const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, cached(sql));
  TAVISCOR_RETURN_IF_ERROR(statement->bind_all(params...));
  TAVISCOR_ASSIGN_OR_RETURN(const bool has_row, statement->step());
  if (!has_row) return std::optional<T>();
  TAVISCOR_ASSIGN_OR_RETURN(T value, read(statement->row()));
  return std::optional<T>(std::move(value));
}

template <typename T, typename Reader, typename... Params>
Result<T> Connection::query_required(std::string_view what, std::string_view sql, Reader read,
                                     const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto row, query_optional<T>(sql, read, params...));
  if (!row) return std::unexpected(StoreError::database(std::string(what) + ": no row"));
  return std::move(*row);
}

// Connection::query_optional, for callers that hold the connection by
// reference.
template <typename T, typename Reader, typename... Params>
[[nodiscard]] Result<std::optional<T>> query_one(Connection& connection, std::string_view sql, Reader read,
                                                 const Params&... params) {
  return connection.query_optional<T>(sql, read, params...);
}

enum class TransactionKind {
  deferred,   // BEGIN: takes locks as statements need them
  immediate,  // BEGIN IMMEDIATE: takes the write lock at once
};

// An open transaction on one connection. Rolled back on destruction unless
// committed. The connection must outlive it.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& connection,
                                                 TransactionKind kind = TransactionKind::deferred);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();
  // Rolls back now; errors are ignored (the connection then still holds no
  // transaction or is discarded by the pool).
  void rollback();

  [[nodiscard]] Connection& connection() const { return *connection_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace taviscor::store

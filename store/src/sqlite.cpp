/*
 * Wraps SQLite connections, statements, rows and transactions so that failures come back as
 * results. A connection prepares statements and keeps them by text; a cached one is lent out,
 * bound and stepped, then reset when its holder goes. Rows read their columns straight from the
 * statement they point to, by position or by name, and refuse a value of another type. A
 * transaction opens through a script call and rolls back on destruction unless it was committed.
 * Views and lent statements rest on the statement or connection they came from, which must outlive
 * them.
 */
#include "taviscor/store/sqlite.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

namespace taviscor::store {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
  }
  return "unknown";
}

// Statement texts are the program's own, so their number is bounded; the
// bound keeps a long-lived connection from growing should texts ever be
// built from values.
constexpr std::size_t kCachedStatements = 128;

// SQLite counts every allocation under one process-wide mutex while its
// memory statistics are on (the default), and the system's library has no
// lookaside buffers, so each small allocation of every connection goes
// through that mutex: concurrent readers queue on it. Nothing here reads
// those statistics. The setting only takes before SQLite initialises, so it
// is made before the first connection opens; later it is refused and
// changes nothing.
void configure_sqlite_once() {
  // A function-local static runs its initialiser once, even when several threads open their first
  // connection together; the others wait for it.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

// The prepared statements of one connection, by text. The least recently
// used one that is not lent goes when the cache is full.
struct Connection::StatementCache {
  // last_use is a tick taken from the cache's uses counter, not a time. While lent is set, a
  // CachedStatement points into this entry.
  struct Entry {
    Statement statement;
    std::uint64_t last_use = 0;
    bool lent = false;
  };
  // Entries sit behind pointers so that their addresses hold while the map changes; lent
  // statements depend on that.
  TextMap<std::unique_ptr<Entry>> entries;
  std::uint64_t uses = 0;

  // Drops at most one entry, found by a scan that runs only when the cache is full. If all 128 are
  // lent nothing goes, and the caller's insert makes 129: the bound yields to statements in use.
  void make_room() {
    if (entries.size() < kCachedStatements) return;
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!it->second->lent && (oldest == entries.end() || it->second->last_use < oldest->second->last_use)) {
        oldest = it;
      }
    }
    if (oldest != entries.end()) entries.erase(oldest);
  }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

// The source is left with no handle and no cache. Lent statements stay valid, since the cache
// entries themselves don't move.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

// SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so two threads must not use
// it at once. Without the create mode, a missing file is an error.
Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode, const char* vfs) {
  configure_sqlite_once();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::read_write_create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // SQLite mostly hands back a handle even when opening fails. It holds the detailed message, so
    // it is read before the close, and it must be closed all the same; closing null does nothing.
    std::string detail =
        fmt::format("open {}: {}", path.string(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(StoreError::database(std::move(detail)));
  }
  // Failures then carry finer codes, such as SQLITE_CONSTRAINT_UNIQUE for SQLITE_CONSTRAINT.
  // SQLITE_ROW and SQLITE_DONE, which step() compares with, stay the same.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The kept statements go before their connection, as in the destructor.
    cache_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();  // finalises the kept statements
  // Unlike sqlite3_close, this accepts statements that are still alive: the handle lingers until
  // the last of them is finalised. A moved-from connection passes null, which is ignored.
  sqlite3_close_v2(db_);
}

// Lends the kept statement for this exact text, preparing it on first use. The result may point
// into the cache, so it must go before the connection does.
Result<CachedStatement> Connection::cached(std::string_view sql) {
  if (!cache_) return std::unexpected(StoreError::database("statement on a closed connection"));
  const auto found = cache_->entries.find(sql);
  if (found != cache_->entries.end()) {
    StatementCache::Entry& entry = *found->second;
    // The text is already in use, say by an outer loop over the same query. Sharing it would reset
    // or rebind the statement under that loop, so this caller gets a separate one that is not
    // kept.
    if (entry.lent) {
      TAVISCOR_ASSIGN_OR_RETURN(auto statement, prepare(sql));
      return CachedStatement(std::make_unique<Statement>(std::move(statement)));
    }
    entry.lent = true;
    entry.last_use = ++cache_->uses;
    return CachedStatement(&entry.statement, &entry.lent);
  }
  // Prepared before room is made, so a text that fails to prepare pushes nothing out of the cache.
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, prepare(sql));
  cache_->make_room();
  auto entry = std::make_unique<StatementCache::Entry>(
      StatementCache::Entry{std::move(statement), ++cache_->uses, /*lent=*/true});
  // Taken before the move into the map empties the local pointer; the entry itself stays where it
  // is.
  StatementCache::Entry* kept = entry.get();
  cache_->entries.emplace(std::string(sql), std::move(entry));
  return CachedStatement(&kept->statement, &kept->lent);
}

// The reset comes before the entry is free again: it ends a read left half way and clears the
// bound values, so the next borrower starts clean.
CachedStatement::~CachedStatement() {
  if (statement_ != nullptr) statement_->reset();
  if (lent_ != nullptr) *lent_ = false;
}

// Runs every statement in the text and drops any rows. When one fails, those before it stay done
// unless a surrounding transaction is rolled back. The copy is there because sqlite3_exec needs a
// terminating zero, which a view doesn't promise.
Result<void> Connection::execute_script(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is SQLite's own allocation, hence copied and then released with sqlite3_free.
    std::string detail = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(StoreError::database(std::move(detail)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    return std::unexpected(StoreError::database(fmt::format("prepare: {}", sqlite3_errmsg(db_))));
  }
  // SQLite reports success with no statement for a text that holds only blanks or comments.
  if (stmt == nullptr) return std::unexpected(StoreError::database("prepare: empty statement"));
  // Owned from here on, so the early return below also finalises it.
  Statement statement(stmt);
  // One statement per prepare: trailing text would be silently skipped.
  for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail) {
    const char c = *tail;
    // "SELECT 1; " passes, while "SELECT 1; SELECT 2" fails at the second S. A comment after the
    // semicolon is refused too.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
      return std::unexpected(StoreError::database("prepare: more than one statement"));
    }
  }
  return statement;
}

// Counts the rows of the last completed INSERT, UPDATE or DELETE. Other statements leave the
// number as it was, so read it right after the write.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

Result<void> Connection::set_triggers(bool on) {
  // SQLite writes the resulting state here. Starting from -1, a value that was never written can't
  // pass for on or off.
  int now_on = -1;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now_on) != SQLITE_OK ||
      now_on != (on ? 1 : 0)) {
    return std::unexpected(StoreError::database("the connection's triggers could not be switched"));
  }
  return {};
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

Statement::Statement(sqlite3_stmt* stmt) : stmt_(stmt) { map_columns(); }

// Rebuilds the lookup from name to position. For columns "id, id" the map keeps position 0 and
// names_unique_ turns false, which switches off the in-order guess in column_index().
void Statement::map_columns() const {
  columns_.clear();
  const int count = sqlite3_column_count(stmt_);
  names_unique_ = true;
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    // The first column of a name wins, as a reader by name expects.
    if (name == nullptr || !columns_.emplace(name, i).second) names_unique_ = false;
  }
  next_column_ = 0;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// sqlite3_errmsg describes the connection's latest call, so this must run before anything else
// uses that connection.
StoreError Statement::error(std::string_view what) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return StoreError::database(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// Parameter positions start at 1, while column positions start at 0. Binding fails on a statement
// that has been stepped and not yet reset.
Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error("bind"));
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error("bind"));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
// before the statement is stepped.
Result<void> Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error("bind"));
  }
  return {};
}

Result<void> Statement::bind(int index, std::span<const unsigned char> value) {
  if (sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error("bind"));
  }
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error("bind"));
  return {};
}

// True means a row is ready to read, false that the statement has finished; anything else, such as
// a busy database or a broken constraint, is an error.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error("step"));
}

Result<void> Statement::run() {
  while (true) {
    TAVISCOR_ASSIGN_OR_RETURN(const bool has_row, step());
    if (!has_row) return {};
  }
}

void Statement::reset() {
  // The return code only repeats the failure of the last step, which step() has already reported.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately.
  sqlite3_clear_bindings(stmt_);
}

// Guesses that names are asked for in column order, which saves the map lookup. With columns id,
// kind, key read in turn, next_column_ goes 0, 1, 2, 3, and the next row's id wraps it back to 0.
// Returns -1 for an unknown name.
int Statement::column_index(std::string_view name) const {
  // A kept statement is prepared anew by SQLite after a schema change, and
  // its columns may then differ: the map is checked against the statement.
  const auto named_here = [&](int index) {
    if (index >= sqlite3_column_count(stmt_)) return false;
    const char* actual = sqlite3_column_name(stmt_, index);
    return actual != nullptr && std::string_view(actual) == name;
  };
  // With repeated names the guess could land on a later duplicate, where the first must win.
  if (names_unique_) {
    if (next_column_ >= sqlite3_column_count(stmt_)) next_column_ = 0;
    if (named_here(next_column_)) return next_column_++;
  }
  auto it = columns_.find(name);
  int index = -1;
  if (it != columns_.end() && named_here(it->second)) {
    index = it->second;
  } else {
    // Either the name is unknown or the map is out of date. One rebuild from the live statement
    // settles which.
    map_columns();
    it = columns_.find(name);
    if (it != columns_.end()) index = it->second;
  }
  if (index >= 0) next_column_ = index + 1;
  return index;
}

// The stored type must match exactly, without SQLite's usual conversions: an INTEGER 3 asked for
// as REAL is an error, not 3.0. NULL passes only with allow_null, and the cell records it.
Result<Row::Cell> Row::column(std::string_view name, int wanted_type, bool allow_null) const {
  const int index = statement_->column_index(name);
  if (index < 0) return std::unexpected(StoreError::database(fmt::format("no column {}", name)));
  const int type = sqlite3_column_type(statement_->handle(), index);
  if (type == wanted_type || (allow_null && type == SQLITE_NULL)) return Cell{index, type == SQLITE_NULL};
  return std::unexpected(StoreError::database(
      fmt::format("column {}: expected {}, found {}", name, type_name(wanted_type), type_name(type))));
}

// A null pointer in a successful result stands for SQL NULL and occurs only with allow_null.
Result<sqlite3_value*> Row::value_at(int index, int wanted_type, bool allow_null) const {
  sqlite3_stmt* const stmt = statement_->handle();
  // SQLite answers a position out of range with a NULL value, which an optional read would take
  // for real data.
  if (index < 0 || index >= sqlite3_column_count(stmt)) {
    return std::unexpected(StoreError::database(fmt::format("no column {}", index)));
  }
  // The value is read only by the thread stepping the statement, and the
  // connection has no mutex of its own to hold meanwhile.
  sqlite3_value* const value = sqlite3_column_value(stmt, index);
  const int type = sqlite3_value_type(value);
  if (type == wanted_type) return value;
  if (allow_null && type == SQLITE_NULL) return nullptr;
  const char* name = sqlite3_column_name(stmt, index);
  return std::unexpected(StoreError::database(fmt::format(
      "column {}: expected {}, found {}", name ? name : "?", type_name(wanted_type), type_name(type))));
}

namespace {

std::string_view value_text(sqlite3_value* value) {
  // The text is fetched before its size, since fetching may convert the value and change its byte
  // count.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace

// The view points into SQLite's memory and ends with the next step, reset or finalise of the
// statement; copy it to keep it longer.
Result<std::string_view> Row::text_view(int column) const {
  TAVISCOR_ASSIGN_OR_RETURN(sqlite3_value* const value, value_at(column, SQLITE_TEXT, false));
  return value_text(value);
}

Result<std::optional<std::string_view>> Row::optional_text_view(int column) const {
  TAVISCOR_ASSIGN_OR_RETURN(sqlite3_value* const value, value_at(column, SQLITE_TEXT, true));
  // SQL NULL becomes an empty optional, while an empty string is a present view of length 0.
  if (value == nullptr) return std::optional<std::string_view>();
  return std::optional<std::string_view>(value_text(value));
}

Result<std::int64_t> Row::integer(int column) const {
  TAVISCOR_ASSIGN_OR_RETURN(sqlite3_value* const value, value_at(column, SQLITE_INTEGER, false));
  return sqlite3_value_int64(value);
}

Result<std::optional<std::int64_t>> Row::optional_integer(int column) const {
  TAVISCOR_ASSIGN_OR_RETURN(sqlite3_value* const value, value_at(column, SQLITE_INTEGER, true));
  if (value == nullptr) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<double>> Row::optional_real(int column) const {
  TAVISCOR_ASSIGN_OR_RETURN(sqlite3_value* const value, value_at(column, SQLITE_FLOAT, true));
  if (value == nullptr) return std::optional<double>();
  return std::optional<double>(sqlite3_value_double(value));
}

// Copies the text, so the result outlives the row. The explicit size keeps zero bytes inside it.
std::string Row::text_at(int index) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_->handle(), index));
  const int size = sqlite3_column_bytes(statement_->handle(), index);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::string> Row::text(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_TEXT, false));
  return text_at(cell.index);
}

// Same lifetime as the views read by position: gone once the statement moves on.
std::string_view Row::text_view_at(int index) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_->handle(), index));
  const int size = sqlite3_column_bytes(statement_->handle(), index);
  return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::string_view> Row::text_view(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_TEXT, false));
  return text_view_at(cell.index);
}

Result<std::optional<std::string_view>> Row::optional_text_view(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_TEXT, true));
  if (cell.null) return std::optional<std::string_view>();
  return std::optional<std::string_view>(text_view_at(cell.index));
}

Result<std::optional<std::string>> Row::optional_text(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_TEXT, true));
  if (cell.null) return std::optional<std::string>();
  return std::optional<std::string>(text_at(cell.index));
}

Result<std::int64_t> Row::integer(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_INTEGER, false));
  return sqlite3_column_int64(statement_->handle(), cell.index);
}

Result<std::optional<std::int64_t>> Row::optional_integer(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_INTEGER, true));
  if (cell.null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(statement_->handle(), cell.index));
}

Result<double> Row::real(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_FLOAT, false));
  return sqlite3_column_double(statement_->handle(), cell.index);
}

Result<std::optional<double>> Row::optional_real(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_FLOAT, true));
  if (cell.null) return std::optional<double>();
  return std::optional<double>(sqlite3_column_double(statement_->handle(), cell.index));
}

// SQLite gives a null pointer for a blob of no bytes; with size 0 the range is empty, and so is
// the vector.
Result<std::vector<unsigned char>> Row::blob(std::string_view name) const {
  TAVISCOR_ASSIGN_OR_RETURN(const Cell cell, column(name, SQLITE_BLOB, false));
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement_->handle(), cell.index));
  const int size = sqlite3_column_bytes(statement_->handle(), cell.index);
  return std::vector<unsigned char>(data, data + size);
}

// IMMEDIATE takes the write lock at once, so a busy database shows up here. A plain BEGIN takes no
// lock until a statement needs one, and a later write may then fail as busy. The transaction keeps
// a pointer to the connection, which must stay in place meanwhile.
Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  TAVISCOR_RETURN_IF_ERROR(
      connection.execute_script(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(connection);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected(StoreError::database("commit: no open transaction"));
  auto result = connection_->execute_script("COMMIT");
  if (!result) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open. It is
    // undone here, so a commit can't be retried; the error returned is still that of the COMMIT.
    rollback();
    return result;
  }
  // Lets go of the connection, so the destructor can't roll back a later transaction on it.
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // Some errors, such as a full disk, can make SQLite roll back by itself. Autocommit is then on
  // again, and a ROLLBACK would fail for want of a transaction.
  if (!connection_->autocommit()) (void)connection_->execute_script("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace taviscor::store

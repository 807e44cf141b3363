#pragma once

// A thin RAII layer over SQLite 3: a connection, prepared statements with numbered parameters,
// batches and a transaction guard. Values always travel as bound parameters.
//
// Error texts: a failure of SQLite itself is worded exactly as SQLite words it, that is
// sqlite3_errmsg() of the connection right after the failing call (for example "no such table:
// nope" or "file is not a database"); where no connection message exists, sqlite3_errstr() of the
// result code. The few faults this layer finds itself have their own fixed wording, documented at
// the function that reports them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::sqlite {

template <class T>
using Result = std::expected<T, std::string>;

class Statement;

class Database {
 public:
  // Opens `path` (UTF-8) with the given SQLITE_OPEN_* flags. On failure nothing stays open.
  static Result<Database> open(const std::string& path, int flags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Sets SQLite's busy handler to wait up to `ms` milliseconds for a locked file.
  Result<void> set_busy_timeout(int ms);

  // Runs a text of several statements one after the other. Each statement is stepped once and
  // any rows it gives are ignored; the first failing statement ends the batch with its error.
  Result<void> exec_batch(std::string_view sql);

  // Prepares one statement. Text after the first statement is an error:
  // "more than one statement in: SQL".
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // True while an explicit transaction is open.
  bool in_transaction() const;

  bool is_open() const { return db_ != nullptr; }
  void close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement. It must not outlive its Database.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // The number of the highest parameter (?1 ... ?N) in the statement.
  int parameter_count() const;

  // Parameters are numbered from 1.
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view value);
  // Binds without copying: the caller keeps the text alive until the statement is stepped
  // and reset.
  Result<void> bind_text_ref(int index, std::string_view value);
  Result<void> bind_null(int index);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();

  // Runs a statement that must not give rows; one that does fails with
  // "statement returned rows".
  Result<void> execute();

  // Makes the statement ready to run again; bindings are kept.
  void reset();

  // Columns of the current row, numbered from 0.
  int column_count() const;
  std::string column_name(int index) const;
  // The position of the column named `name` (ASCII letter case ignored, as SQLite treats
  // identifiers), or "no such column: NAME".
  Result<int> column_index(std::string_view name) const;
  bool column_is_null(int index) const;
  // Strict readers: an integer column gives its value; any other storage class fails with
  // "invalid column type TYPE at index I, name NAME" (TYPE one of INTEGER, REAL, TEXT, BLOB, NULL).
  Result<std::int64_t> column_int64(int index) const;
  // A text column gives its bytes when they are valid UTF-8, otherwise
  // "invalid UTF-8 text at index I, name NAME"; another storage class fails as above.
  Result<std::string> column_text(int index) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  std::string type_error(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN on creation, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  // Runs "BEGIN DEFERRED".
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Runs "COMMIT". When it fails the transaction is rolled back at once and the COMMIT error
  // returned.
  Result<void> commit();
  // Runs "ROLLBACK" when a transaction is still open; its failure is ignored.
  void rollback();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;
  bool done_ = false;
};

}  // namespace velmora::sqlite

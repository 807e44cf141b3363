/*
 * Wraps the SQLite C API in move-only owners whose calls answer Result values carrying SQLite's
 * own error text. Database owns the connection handle and closes it on destruction or
 * move-assignment. Statement owns a prepared statement and keeps a borrowed copy of the connection
 * pointer only to read error messages. Transaction borrows a Database: it is made only after BEGIN
 * succeeds, and unless commit succeeds, rollback or the destructor issues ROLLBACK while the
 * connection still reports an open transaction.
 */
#include "core/sqlite/database.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "core/text/utf8.h"

namespace velmora::sqlite {

namespace {

// SQLite's message for the connection, or the generic text of the code when there is none.
std::string error_text(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') return msg;
  }
  const char* generic = sqlite3_errstr(rc);
  return generic != nullptr ? generic : "unknown error";
}

// The prepare calls take an int byte count, so a longer text is capped at INT_MAX bytes rather
// than wrapping to a negative length.
int byte_length(std::string_view sql) {
  return sql.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(sql.size());
}

// Names the storage class for type_error; any code other than the four listed, SQLITE_NULL
// included, reads "NULL".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Compares ASCII letters case-insensitively and every other byte exactly, so "Channel_ID" matches
// "channel_id" while UTF-8 bytes must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An empty rest counts as only separators, so "SELECT 1;\n" needs no second prepare.
bool only_separators(std::string_view rest) {
  for (const char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Database --------------------------------------------------------------------------------

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // sqlite3_open_v2 may hand back a handle even on failure; its message is read before that handle
  // is closed.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = error_text(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(text));
  }
  return Database(db);
}

// The moved-from object keeps a null handle, so its close and destructor do nothing.
Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closing the held connection first keeps it from leaking when another is moved in.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // close_v2 defers the real close until statements still alive are finalised.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<void> Database::set_busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

Result<void> Database::exec_batch(std::string_view sql) {
  const char* pos = sql.data();
  const char* end = sql.data() + sql.size();
  // Each pass prepares from pos, steps the statement once and resumes at tail; a SELECT therefore
  // yields at most one ignored row, and statements run before a failing one stay applied.
  while (pos < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, pos, byte_length(std::string_view(pos, end - pos)), &stmt,
                                &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
    if (stmt == nullptr) break;  // only white space or comments were left
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      std::string text = error_text(db_, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(text));
    }
    sqlite3_finalize(stmt);
    // A tail that does not advance would loop forever, so the batch ends there.
    if (tail == nullptr || tail <= pos) break;
    pos = tail;
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), byte_length(sql), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  // Text of only white space or comments prepares to no statement.
  if (stmt == nullptr) return std::unexpected(std::string("not an SQL statement"));
  // Wrapped at once so that the early return below finalises it through Statement's destructor.
  Statement result(stmt, db_);
  if (tail != nullptr) {
    const std::string_view rest(tail, sql.data() + sql.size() - tail);
    // "SELECT 1; -- note" passes because the comment prepares to no statement; "SELECT 1; SELECT
    // 2" is refused because the rest prepares, and so is a rest that fails to prepare.
    if (!only_separators(rest)) {
      // Comments alone are allowed after the statement; anything that prepares is not.
      sqlite3_stmt* extra = nullptr;
      const int rc2 = sqlite3_prepare_v2(db_, rest.data(), byte_length(rest), &extra, nullptr);
      sqlite3_finalize(extra);
      if (rc2 != SQLITE_OK || extra != nullptr) {
        return std::unexpected("more than one statement in: " + std::string(sql));
      }
    }
  }
  return result;
}

// Reports 0 for a closed connection instead of calling SQLite with a null handle.
std::int64_t Database::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// SQLite turns autocommit off exactly while a transaction is open.
bool Database::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

// Finalises the statement held until now before taking the other's; the connection pointer is
// borrowed and never closed here.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may be freed once this returns; the
  // explicit size keeps embedded NUL bytes.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

Result<void> Statement::bind_text_ref(int index, std::string_view value) {
  // SQLITE_STATIC skips the copy, so the bytes behind value must stay alive and unchanged for as
  // long as this binding is used.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

// True for each row and false once the statement is done; any other code becomes an error carrying
// the connection's message.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_text(db_, rc));
}

// For statements that must give no rows: a row counts as an error, and the statement is reset so
// it can run again.
Result<void> Statement::execute() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    sqlite3_reset(stmt_);
    return std::unexpected(std::string("statement returned rows"));
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

// Answers the first column whose name matches under ASCII case folding.
Result<int> Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    if (col != nullptr && ascii_iequal(col, name)) return i;
  }
  return std::unexpected("no such column: " + std::string(name));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string Statement::type_error(int index) const {
  return std::string("invalid column type ") +
         storage_class_name(sqlite3_column_type(stmt_, index)) + " at index " +
         std::to_string(index) + ", name " + column_name(index);
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // No conversion is made: a REAL 1.0 or a TEXT "1" gives an error such as "invalid column type
  // TEXT at index 2, name id".
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return std::unexpected(type_error(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::column_text(int index) const {
  // The type is checked before reading, so SQLite never converts a number into text here.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The size is read after the text so that it measures the UTF-8 bytes just produced.
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) {
    // A text value whose copy could not be made.
    return std::unexpected(error_text(db_, sqlite3_errcode(db_)));
  }
  std::string_view view(bytes, static_cast<std::size_t>(size));
  // Bytes stored in the database that are not UTF-8 come back as an error.
  if (!text::is_valid_utf8(view)) {
    return std::unexpected("invalid UTF-8 text at index " + std::to_string(index) + ", name " +
                           column_name(index));
  }
  return std::string(view);
}

// ---- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  auto rc = db.exec_batch("BEGIN DEFERRED");
  if (!rc) return std::unexpected(std::move(rc.error()));
  return Transaction(db);
}

// The moved-from object is marked done, so its destructor issues no ROLLBACK.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), done_(std::exchange(other.done_, true)) {}

// A transaction neither committed nor rolled back is rolled back here, for example when an error
// return leaves the scope early.
Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  // A second commit, or one after rollback, runs nothing and answers an error.
  if (done_ || db_ == nullptr) return std::unexpected(std::string("transaction already ended"));
  auto rc = db_->exec_batch("COMMIT");
  if (!rc) {
    // A COMMIT that fails may leave the transaction open, so it is rolled back before the error is
    // returned.
    rollback();
    return std::unexpected(std::move(rc.error()));
  }
  done_ = true;
  return {};
}

void Transaction::rollback() {
  if (done_ || db_ == nullptr) return;
  // Marked done first so that later calls do nothing; any error from ROLLBACK is dropped.
  done_ = true;
  // A failed COMMIT may already have ended the transaction; ROLLBACK would then only fail.
  if (db_->in_transaction()) (void)db_->exec_batch("ROLLBACK");
}

}  // namespace velmora::sqlite

#pragma once

// The signed-in user's local message cache: one SQLite file per user name under
// data_dir/cache, table `messages`. Every function that takes a MessageDb works on a connection
// its caller holds under the `db` lock of AppState; none of them takes a lock. The few that take
// AppState take the locks they need themselves, one after the other.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/message.h"
#include "core/sqlite/database.h"

namespace velmora {

struct AppState;

// One change to the cache's rows.
struct RowWrite {
  enum class Kind {
    kStore,   // stores `message`, replacing the row of its id
    kChange,  // applies `change` to the row of `id` as it reads then; nothing without one
    kDelete,  // deletes the row of `id`
  };
  Kind kind = Kind::kStore;
  Message message;
  std::int64_t id = 0;
  std::function<void(Message&)> change;

  static RowWrite store(Message message) {
    RowWrite w;
    w.message = std::move(message);
    return w;
  }
  static RowWrite changed(std::int64_t id, std::function<void(Message&)> change) {
    RowWrite w;
    w.kind = Kind::kChange;
    w.id = id;
    w.change = std::move(change);
    return w;
  }
  static RowWrite deleted(std::int64_t id) {
    RowWrite w;
    w.kind = Kind::kDelete;
    w.id = id;
    return w;
  }
};

// The writes another process's lock holds up (see write_rows), oldest first, and their one owner.
// Stores are bounded: past the bound a store is refused rather than an older one dropped, and
// the caller leaves its resume point where it was so the service sends the message again.
// Changes and deletes are always taken: dropping one would bring a recalled message back or
// leave an old text in place, and the service never sends them again.
class WriteQueue {
 public:
  // About a day of busy live messages.
  static constexpr std::size_t kMaxStores = 5000;

  bool empty() const { return writes_.empty(); }
  std::size_t size() const { return writes_.size(); }
  std::size_t stores() const { return stores_; }
  // Room for `n` more stores.
  bool has_room_for(std::size_t n) const { return stores_ + n <= kMaxStores; }

  // Takes a write after the others; false for a store past the bound (when `bounded`), which is
  // not taken.
  bool push(RowWrite write, bool bounded = true);
  // Another queue's writes after these (writes that waited while their cache was closed come
  // before anything newer): taken whatever the bound, as they were taken once already.
  void append(WriteQueue other);
  // Calls `f` on each write, oldest first.
  template <class F>
  void for_each(F&& f) const {
    for (const RowWrite& w : writes_) f(w);
  }
  // Everything was written.
  void clear() {
    writes_.clear();
    stores_ = 0;
  }

 private:
  std::deque<RowWrite> writes_;
  std::size_t stores_ = 0;
};

// An open, prepared cache connection. Destroying it closes the file.
class MessageDb {
 public:
  explicit MessageDb(sqlite::Database db) : db_(std::move(db)) {}

  // The connection. A purge scheduled with `schedule_purge` runs first, so no read or write sees
  // the rows it deletes.
  sqlite::Database& connection() {
    if (pending_purge_days_) run_pending_purge();
    return db_;
  }

  // The file it has open, as SQLite resolved it; runs no scheduled purge.
  std::string file_name();

  // Purges expired rows (purge_expired_messages with `days`) at the first use of the connection,
  // so that set-up can leave the purge to a task.
  void schedule_purge(std::int64_t days) { pending_purge_days_ = days; }

  // When the file found in this cache's place was set aside to make it: what the user is to be
  // told of that. Taken once.
  std::optional<std::string> take_set_aside_notice() {
    return std::exchange(set_aside_notice_, std::nullopt);
  }
  void note_set_aside(std::string notice) { set_aside_notice_ = std::move(notice); }

  // Writes another process's lock held up (see write_rows).
  WriteQueue& waiting_writes() { return waiting_writes_; }
  // Takes them out, for a connection that closes while some wait (park_waiting_writes).
  WriteQueue take_waiting_writes() { return std::exchange(waiting_writes_, WriteQueue{}); }

 private:
  void run_pending_purge();

  sqlite::Database db_;
  std::optional<std::int64_t> pending_purge_days_;
  std::optional<std::string> set_aside_notice_;
  WriteQueue waiting_writes_;
};

// ---- File, schema and retention ----------------------------------------------------------------

// data_dir/cache/news_NAME.db, NAME being the user name cleaned for a file name ("guest" when
// nothing is left). Pure; touches no file.
std::filesystem::path message_db_path(const std::filesystem::path& data_dir,
                                      std::string_view username);

// Creates the folder (0700) and the file (0600) when missing, opens it, and applies the
// pragmas, the schema and the `audio` migration. A file that cannot serve as this user's cache
// is renamed to NAME.bad, its -wal, -shm and -journal with it, and a new empty cache is made in
// its place: one SQLite finds damaged (not a database, shorter than its header says), one this
// user may not read or write (left owned by root after a start with sudo, made read-only), one of
// another layout (its `messages` table lacks a column the cache needs), and anything that is not
// a file at all, at the cache's path or at one of SQLite's beside it (a named pipe, a socket, a
// link to a device: what lies there is looked at before anything is opened, so none of them can
// make the opening wait). This is said once on stderr, and
// the new connection carries the notice for the user (take_set_aside_notice). Any other failure
// (a folder in the file's place, a folder that may not be written, a full disk, a lock held
// elsewhere) leaves everything alone: the error is SQLite's message for the failing call, or the
// first failure when setting aside failed, and nothing stays open then; a file set aside when no
// new one could be made says so in the error. A notice not yet told to the user stays beside the
// file (set_aside_note_path) until the caller has told it, and a later opening carries it again.
std::expected<std::unique_ptr<MessageDb>, std::string> open_message_db(
    const std::filesystem::path& data_dir, std::string_view username);

// Where the notice of a set-aside waits to be told: the cache file's path with ".untold" added.
std::filesystem::path set_aside_note_path(const std::filesystem::path& cache_file);

// Deletes rows whose created_at is a date older than `days` days (none when days < 1), then
// compacts the file when anything was deleted. Gives the number of deleted rows.
std::expected<std::int64_t, std::string> purge_expired_messages(MessageDb& db, std::int64_t days);

// Purges the connection in the `db` slot with the retention setting; errors are dropped.
void apply_cache_retention(AppState& state);

// Runs a purge that set-up scheduled on the cache in the `db` slot, if it has not run yet.
void run_scheduled_purge(AppState& state);

// True when the open connection is the cache file of `username`. The file is compared, not the
// name: SQLite reports the path it resolved, which may differ in spelling from ours. A file
// removed since it was opened is compared by its resolved name.
bool is_cache_of(MessageDb& db, const std::filesystem::path& data_dir, std::string_view username);

// ---- Rows ------------------------------------------------------------------------------------

// Stores the whole list in one transaction, replacing rows of the same id: all or none.
std::expected<void, std::string> upsert_messages(MessageDb& db,
                                                 const std::vector<Message>& messages);

// ---- Writes that another process holds up ---------------------------------------------------
//
// Another process may hold the file's write lock for as long as it likes (a second copy of the
// program compacting the file, the sqlite3 shell inside a transaction). Nobody waits for it:
// writes it holds up wait in the connection, in order, and go in with the next write or retry.

// How a write went.
enum class WriteState {
  kWritten,  // in the file
  kWaiting,  // held up by another process's lock; kept for the next write or retry
  // Held up, and the waiting stores are at their bound: this call's stores were not taken (its
  // changes and deletes wait). The caller must not count them as kept.
  kRefused,
};

// Writes `writes` after those still waiting, in one transaction: all or none. While another
// process holds the lock, they join the waiting ones and kWaiting is answered: a lock already met
// is not waited for again, a new one only briefly. A change is applied to the row as it reads
// when it is finally written. Past the bound of waiting stores, the stores of a call are refused
// as a whole (kRefused); nothing already waiting is dropped. Any other failure answers its error,
// and every write of the transaction is dropped.
std::expected<WriteState, std::string> write_rows(MessageDb& db, std::vector<RowWrite> writes);

// Tries the waiting writes again without waiting for the lock; kWritten when none wait.
std::expected<WriteState, std::string> retry_waiting_writes(MessageDb& db);

// Writes still waiting when their cache closed (sign-out, a switch of account), by cache file,
// until that file is opened for a session again.
struct ParkedWrites {
  std::map<std::string, WriteQueue> by_file;
};

// Closes `db`; the writes still waiting in it are kept in `state` for that cache's next opening.
// Takes the parked-writes lock; no other state lock may be held.
void close_message_db(AppState& state, std::unique_ptr<MessageDb> db);

// Gives a cache that opens for a session the writes that waited for it since it closed; they go
// before anything newer. Takes the parked-writes lock; no other state lock may be held.
void restore_parked_writes(AppState& state, MessageDb& db);

// A connection that replaces another of the same file (the same user signs in again) takes the
// writes still waiting in it, after its own.
void take_over_waiting_writes(MessageDb& to, MessageDb& from);

// True when an error text is SQLite's for another process's lock.
bool is_lock_text(std::string_view error);

// True when the connection's latest failure was another process's lock (SQLite's "database is
// locked"), which passes, rather than something wrong with the file.
bool failed_on_lock(MessageDb& db);

// A stored message as its row gives it back: the members a row does not keep (type,
// is_recalled) take the values every row reads back with.
Message as_stored(Message message);

// The cached message of that id, none without a row, or the error of an unreadable row.
std::expected<std::optional<Message>, std::string> load_cached_message(MessageDb& db,
                                                                       std::int64_t id);

// Deletes the row of that id; success also when there was none.
std::expected<void, std::string> delete_cached_message(MessageDb& db, std::int64_t id);

// The largest cached id; 0 for an empty cache.
std::expected<std::int64_t, std::string> newest_cached_id(MessageDb& db);

// One row of "SELECT * FROM messages" (columns found by name) as a Message, or the error of the
// first column that cannot be read.
std::expected<Message, std::string> message_from_row(const sqlite::Statement& row);

// ---- Ranges the service answered ------------------------------------------------------------

// The ids a history answer speaks for, both ends included, under its channel filter (none: all
// channels, 0: messages without a channel). Every message the service holds there is in the
// answer, so a cached row there that the answer lacks was recalled.
struct AnsweredRange {
  std::optional<std::int64_t> channel;
  std::int64_t low = 0;
  std::int64_t high = 0;
};

// The range a history answer speaks for: from its smallest id up to just below `before`, or up
// to its largest id without one (a newer message may have come since). None for an empty answer
// and for a search (a message the text does not match is left out, not recalled); nothing is
// claimed below the smallest id, as a service may answer fewer messages than were asked for.
std::optional<AnsweredRange> answered_range(const std::vector<Message>& answer,
                                            std::optional<std::int64_t> before,
                                            std::optional<std::int64_t> channel, bool search);

// The cached ids inside `range` (its channel filter applied) that `answer` does not hold,
// ascending.
std::expected<std::vector<std::int64_t>, std::string> cached_ids_missing(
    MessageDb& db, const AnsweredRange& range, const std::vector<Message>& answer);

// ---- Local history ---------------------------------------------------------------------------

// The statement text of a local-history query and its integer values, in parameter order.
struct LocalHistoryQuery {
  std::string sql;
  std::vector<std::int64_t> values;
};

// channel 0 selects messages without a channel; a missing limit is 100.
LocalHistoryQuery build_local_history_query(std::optional<std::int64_t> channel,
                                            std::optional<std::int64_t> before,
                                            std::optional<std::uint32_t> limit);

// The newest `limit` matching messages, oldest first. Any failure (an unreadable row included)
// fails the whole answer with its text.
std::expected<std::vector<Message>, std::string> query_local_history(
    MessageDb& db, std::optional<std::int64_t> channel, std::optional<std::int64_t> before,
    std::optional<std::uint32_t> limit);

// ---- Cache information and clearing ----------------------------------------------------------

struct CacheInfo {
  std::int64_t count = 0;
  std::int64_t latest_id = 0;
  std::string path;
  double size_mb = 0.0;
  std::int64_t retention_days = 0;
  // Why the cache cannot be used or written now; none while it works.
  std::optional<std::string> error;

  bool operator==(const CacheInfo&) const = default;
};

// Bytes in MiB with one decimal, halves away from zero.
double size_in_mb(std::uintmax_t bytes);

// {"count":..,"latest_id":..,"path":"..","size_mb":..,"retention_days":..}, compact, in this
// order, then "error":".." only when there is one; size_mb always carries a decimal point (0 is
// 0.0).
std::string write_cache_info(const CacheInfo& info);

// The cache figures for the user name now in the settings. Never fails: every failure inside
// gives 0. Takes the settings lock, releases it, then the db lock, then the cache-health lock.
CacheInfo collect_cache_info(AppState& state);

// Deletes every row, then compacts the file (also when nothing was deleted; a compaction failure
// is ignored). Gives the number of deleted rows or the DELETE's error.
std::expected<std::int64_t, std::string> clear_cached_messages(MessageDb& db);

// clear_cached_messages, and the repair for a cache damaged while the program ran: when the
// clearing fails with corruption, or the emptied file fails SQLite's quick check, the file is set
// aside as open_message_db does and `db` becomes a new empty cache (0 is answered) carrying the
// notice. When that fails too, `db` is left empty and the error answered.
std::expected<std::int64_t, std::string> clear_or_replace_cache(std::unique_ptr<MessageDb>& db);

}  // namespace velmora

#include "app/feed/message_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/feed/cache_health.h"
#include "app/paths.h"
#include "core/files/plain_file.h"
#include "core/json/cursor.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/records/audio.h"
#include "core/settings/settings.h"
#include "core/text/utf8.h"

namespace velmora {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// How long a statement waits for another process's lock before it gives up with "database is
// locked". Short: a second copy's own writes take milliseconds, and a lock held for long (the
// sqlite3 shell inside a transaction) must not hold up a start, a live message or a command.
constexpr int kBusyTimeoutMs = 250;
constexpr std::size_t kMaxNameChars = 48;

constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
constexpr std::string_view kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "id INTEGER PRIMARY KEY,\n"
    "channel_id INTEGER,\n"
    "title TEXT NOT NULL DEFAULT '',\n"
    "body TEXT NOT NULL DEFAULT '',\n"
    "link TEXT,\n"
    "level TEXT,\n"
    "created_at TEXT NOT NULL DEFAULT '',\n"
    "images TEXT NOT NULL DEFAULT '[]',\n"
    "cover TEXT,\n"
    "audio TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_channel ON messages(channel_id, id DESC);\n";
constexpr std::string_view kTableInfo = "PRAGMA table_info(messages)";
// What a row is read and written by; a table without one of them is of another layout. `audio`
// came later and is added when missing.
constexpr std::string_view kNeededColumns[] = {"id",    "channel_id", "title",  "body", "link",
                                               "level", "created_at", "images", "cover"};
constexpr std::string_view kAddAudio = "ALTER TABLE messages ADD COLUMN audio TEXT";
constexpr std::string_view kPurge = "DELETE FROM messages\n"
                                    "WHERE julianday(created_at) IS NOT NULL\n"
                                    "AND julianday(created_at) < julianday('now', ?1)";
// Lets the purge find the expired rows without evaluating every row's date: a purge that deletes
// nothing costs one index probe whatever the cache size. Made by the first purge (in a task), not
// when the file opens, so that an existing large cache never builds it on the UI thread.
constexpr std::string_view kPurgeIndex =
    "CREATE INDEX IF NOT EXISTS idx_messages_created_day ON messages(julianday(created_at))";
constexpr std::string_view kCompact = "PRAGMA wal_checkpoint(TRUNCATE); VACUUM;";
constexpr std::string_view kUpsert =
    "INSERT INTO messages\n"
    "(id, channel_id, title, body, link, level, created_at, images, cover, audio)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "channel_id=excluded.channel_id,\n"
    "title=excluded.title,\n"
    "body=excluded.body,\n"
    "link=excluded.link,\n"
    "level=excluded.level,\n"
    "created_at=excluded.created_at,\n"
    "images=excluded.images,\n"
    "cover=excluded.cover,\n"
    "audio=excluded.audio";
constexpr int kUpsertParams = 10;
constexpr std::string_view kSelectOne = "SELECT * FROM messages WHERE id = ?1";
constexpr std::string_view kDeleteOne = "DELETE FROM messages WHERE id = ?1";
constexpr std::string_view kCounts = "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view kNewestId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view kClear = "DELETE FROM messages";
constexpr std::string_view kQuickCheck = "PRAGMA quick_check";
constexpr std::uint32_t kDefaultHistoryLimit = 100;

// ---- File name -------------------------------------------------------------------------------

bool keeps_in_file_name(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '-' || cp == '.' || cp == '_';
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string clean_user_name(std::string_view username) {
  // One entry per character, so the 48-character cut counts characters, not bytes.
  std::vector<std::string_view> chars;
  std::size_t i = 0;
  while (i < username.size()) {
    const text::Utf8Char c = text::next_utf8_char(username.substr(i));
    // Bytes that are no character at all count as one character to replace.
    chars.push_back(c.valid && keeps_in_file_name(c.scalar) ? username.substr(i, c.length) : "_");
    i += c.length;
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && chars[first] == "_") ++first;
  while (last > first && chars[last - 1] == "_") --last;
  if (first == last) return "guest";
  last = std::min(last, first + kMaxNameChars);
  std::string name;
  for (std::size_t k = first; k < last; ++k) name.append(chars[k]);
  return name;
}

// ---- Folder and file -------------------------------------------------------------------------

// Creates an empty database file private to the user; SQLite gives its -wal and -shm files the
// mode of the database file. An existing file is left as it is.
void create_private_file(const std::filesystem::path& path) {
  if (auto fd = open_regular_file(path, O_RDONLY | O_CREAT, 0600)) ::close(*fd);
}

// ---- Rows ------------------------------------------------------------------------------------

std::string write_images(const std::vector<std::string>& images) {
  std::string out;
  json::Codec<std::vector<std::string>>::write(out, images);
  return out;
}

std::vector<std::string> read_images(std::string_view text) {
  json::Cursor c(text);
  std::vector<std::string> images;
  if (!json::Codec<std::vector<std::string>>::read(c, images) || !c.at_end()) return {};
  return images;
}

// Texts are bound without copying: `m` and `texts` outlive the statement's step.
sqlite::Result<void> bind_optional_text(sqlite::Statement& st, int index,
                                        const std::optional<std::string>& value) {
  return value ? st.bind_text_ref(index, *value) : st.bind_null(index);
}

// The column texts a message is stored as besides its own fields.
struct StoredTexts {
  std::string images;
  std::string audio;  // only when the message has audio
};

sqlite::Result<void> bind_message(sqlite::Statement& st, const Message& m, StoredTexts& texts) {
  texts.images = write_images(m.images);
  texts.audio.clear();
  if (m.audio) write_audio(*m.audio, texts.audio);
  sqlite::Result<void> rc = st.bind_int64(1, m.id);
  if (rc) rc = m.channel_id ? st.bind_int64(2, *m.channel_id) : st.bind_null(2);
  if (rc) rc = st.bind_text_ref(3, m.title);
  if (rc) rc = st.bind_text_ref(4, m.body);
  if (rc) rc = bind_optional_text(st, 5, m.link);
  if (rc) rc = st.bind_text_ref(6, m.level);
  if (rc) rc = st.bind_text_ref(7, m.created_at);
  if (rc) rc = st.bind_text_ref(8, texts.images);
  if (rc) rc = bind_optional_text(st, 9, m.cover);
  if (rc) rc = m.audio ? st.bind_text_ref(10, texts.audio) : st.bind_null(10);
  return rc;
}

sqlite::Result<std::optional<std::string>> column_optional_text(const sqlite::Statement& row,
                                                                int index) {
  if (row.column_is_null(index)) return std::optional<std::string>();
  auto text = row.column_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

sqlite::Result<std::optional<std::int64_t>> column_optional_int64(const sqlite::Statement& row,
                                                                  int index) {
  if (row.column_is_null(index)) return std::optional<std::int64_t>();
  auto value = row.column_int64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

sqlite::Result<std::string> text_of(const sqlite::Statement& row, int index) {
  return row.column_text(index);
}
sqlite::Result<std::int64_t> int_of(const sqlite::Statement& row, int index) {
  return row.column_int64(index);
}

std::string format_size_mb(double mb) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mb);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("0");
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// ---- File, schema and retention ----------------------------------------------------------------

std::filesystem::path message_db_path(const std::filesystem::path& data_dir,
                                      std::string_view username) {
  return data_dir / "cache" / ("news_" + clean_user_name(username) + ".db");
}

bool is_cache_of(MessageDb& db, const std::filesystem::path& data_dir, std::string_view username) {
  const char* name = sqlite3_db_filename(db.connection().handle(), "main");
  if (name == nullptr || *name == '\0') return false;
  const std::filesystem::path path = message_db_path(data_dir, username);
  std::error_code ec;
  const bool same = std::filesystem::equivalent(name, path, ec);
  if (!ec) return same;
  // A file removed from under the connection is still the one of its name.
  std::error_code a;
  std::error_code b;
  const auto opened = std::filesystem::weakly_canonical(name, a);
  const auto wanted = std::filesystem::weakly_canonical(path, b);
  return !a && !b && opened == wanted;
}

namespace {

// Why a cache file did not open. Only `unusable` allows the file to be set aside: any other
// failure (a full disk, a lock held elsewhere, an input/output error) may pass, and the data is
// still good then.
struct OpenFailure {
  std::string text;
  bool unusable = false;
};

// True when the connection's latest failure says the file is not a sound database.
bool failed_on_damage(sqlite::Database& db) {
  const int code = sqlite3_errcode(db.handle()) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// True when the connection's latest failure says the file can never serve as this user's cache
// as it is: damaged, not writable by this user, or of another layout (an SQL error while the
// schema is applied to it).
bool failed_for_good(sqlite::Database& db) {
  const int code = sqlite3_errcode(db.handle()) & 0xff;
  return failed_on_damage(db) || code == SQLITE_READONLY || code == SQLITE_PERM ||
         code == SQLITE_AUTH || code == SQLITE_ERROR;
}

OpenFailure failure_of(sqlite::Database& db, std::string text) {
  return OpenFailure{std::move(text), failed_for_good(db)};
}

// True when `path` is a file this user may not both read and write (owned by someone else, or
// made read-only): such a file never opens as this user's cache.
bool forbidden_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return ::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// The files SQLite keeps beside a database file, by the suffix it adds to the file's name.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// Looks at the cache file and the files SQLite keeps beside it before SQLite opens any of them,
// and makes the file when there is none. SQLite would wait for ever to open or read a named pipe,
// and would write its journal beside the device a link leads to: anything but a file there makes
// the cache unusable. A folder in the cache's own place is left to SQLite, which refuses it; one
// in place of its shared memory would leave a cache that reads but never writes.
std::expected<void, OpenFailure> check_cache_files(const std::filesystem::path& path) {
  switch (file_kind(path)) {
    case FileKind::kOther: return std::unexpected(OpenFailure{not_regular_text(path), true});
    case FileKind::kMissing: create_private_file(path); break;
    case FileKind::kRegular:
    case FileKind::kFolder: break;
  }
  // SQLite names them after the file a link leads to.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) resolved = path;
  for (const std::string_view suffix : kCompanions) {
    const std::filesystem::path companion = with_suffix(resolved, suffix);
    if (const FileKind kind = file_kind(companion);
        kind == FileKind::kOther || kind == FileKind::kFolder) {
      return std::unexpected(OpenFailure{not_regular_text(companion), true});
    }
  }
  return {};
}

// Opens the file and brings its schema up to date. The checks are the ones SQLite makes on
// reading the header and the schema (a file shorter than its header claims, a first page that is
// no database) plus one probe of the table; a full integrity check would read every page, which
// on a large cache costs most of a second of start-up.
std::expected<std::unique_ptr<MessageDb>, OpenFailure> open_cache_file(
    const std::filesystem::path& path) {
  if (auto checked = check_cache_files(path); !checked) return std::unexpected(checked.error());
  auto db = sqlite::Database::open(path.string(), kOpenFlags);
  if (!db) return std::unexpected(OpenFailure{std::move(db.error()), forbidden_file(path)});
  // On every early return below `db` goes out of scope, which closes the connection.
  if (auto rc = db->set_busy_timeout(kBusyTimeoutMs); !rc) {
    return std::unexpected(failure_of(*db, rc.error()));
  }
  // SQLite falls back to reading a file it may not write; such a cache would fail every store.
  if (sqlite3_db_readonly(db->handle(), "main") == 1) {
    return std::unexpected(OpenFailure{sqlite3_errstr(SQLITE_READONLY), true});
  }
  // The layout is looked at before anything is written: a file of another layout goes aside as
  // it was found.
  std::vector<std::string> columns;
  {
    auto info = db->prepare(kTableInfo);
    if (!info) return std::unexpected(failure_of(*db, info.error()));
    for (;;) {
      auto row = info->step();
      if (!row) return std::unexpected(failure_of(*db, row.error()));
      if (!*row) break;
      auto name = info->column_text(1);
      if (!name) return std::unexpected(OpenFailure{std::move(name.error())});
      columns.push_back(std::move(*name));
    }
  }
  const auto has = [&columns](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  // No columns: no table yet, and the schema makes it whole.
  for (const std::string_view needed : kNeededColumns) {
    if (!columns.empty() && !has(needed)) {
      return std::unexpected(OpenFailure{"no such column: " + std::string(needed), true});
    }
  }
  if (auto rc = db->exec_batch(kPragmas); !rc) return std::unexpected(failure_of(*db, rc.error()));
  if (auto rc = db->exec_batch(kSchema); !rc) return std::unexpected(failure_of(*db, rc.error()));
  if (!columns.empty() && !has("audio")) {
    if (auto rc = db->exec_batch(kAddAudio); !rc) {
      return std::unexpected(failure_of(*db, rc.error()));
    }
  }
  if (auto rc = db->exec_batch(kNewestId); !rc) return std::unexpected(failure_of(*db, rc.error()));
  return std::make_unique<MessageDb>(std::move(*db));
}

// Moves a damaged cache to NAME.bad, replacing an older one. Its -wal and -shm go with it as
// NAME.bad-wal and NAME.bad-shm, the names SQLite pairs with NAME.bad: left behind, they would
// be applied to the new file. Leftovers of an older .bad are removed first for the same reason.
std::expected<void, std::string> set_aside(const std::filesystem::path& path) {
  const std::filesystem::path bad = with_suffix(path, ".bad");
  for (const std::string_view companion : kCompanions) {
    std::error_code ec;
    std::filesystem::remove(with_suffix(bad, companion), ec);
  }
  if (::rename(path.c_str(), bad.c_str()) != 0) return std::unexpected(os_error_text(errno));
  for (const std::string_view companion : kCompanions) {
    const std::filesystem::path from = with_suffix(path, companion);
    if (::rename(from.c_str(), with_suffix(bad, companion).c_str()) != 0 && errno != ENOENT) {
      // A -wal that stays would be applied to the new file: better no file than that.
      const std::string text = os_error_text(errno);
      std::error_code ec;
      if (!std::filesystem::remove(from, ec) && ec) return std::unexpected(text);
    }
  }
  return {};
}

// Keeps the notice of a set-aside beside the cache until the page has heard it, so that a
// program that ends before its page listens tells it at the next start. Best effort: on a full
// disk the notice is told in this run only.
void keep_note(const std::filesystem::path& note, const std::string& text) {
  auto fd = open_regular_file(note, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return;
  const ssize_t written = ::write(*fd, text.data(), text.size());
  ::close(*fd);
  if (written != static_cast<ssize_t>(text.size())) ::unlink(note.c_str());
}

// Sets an unusable file aside and makes a new one in its place, saying so once on stderr; the new
// connection carries the notice for the user. When no new one can be made (a full disk), the
// error says that the file was set aside.
std::expected<std::unique_ptr<MessageDb>, std::string> replace_unusable(
    const std::filesystem::path& path, const std::string& why) {
  const std::string bad = with_suffix(path, ".bad").string();
  const std::filesystem::path note = set_aside_note_path(path);
  const std::string kept_text = "缓存文件无法使用（" + why + "），已另存为 " +
                                text::to_valid_utf8(bad);
  keep_note(note, kept_text + "，并已新建缓存");
  if (auto kept = set_aside(path); !kept) {
    ::unlink(note.c_str());
    std::fprintf(stderr, "[cache] %s cannot be used (%s) and could not be kept as %s: %s\n",
                 path.c_str(), why.c_str(), bad.c_str(), kept.error().c_str());
    std::fflush(stderr);
    return std::unexpected(why);
  }
  std::fprintf(stderr, "[cache] %s cannot be used (%s); it is kept as %s and a new cache is made\n",
               path.c_str(), why.c_str(), bad.c_str());
  std::fflush(stderr);
  auto fresh = open_cache_file(path);
  if (!fresh) {
    // Told now with the error, which says it all.
    ::unlink(note.c_str());
    return std::unexpected(kept_text + "，但新建缓存失败：" + fresh.error().text);
  }
  (*fresh)->note_set_aside(kept_text + "，并已新建缓存");
  return std::move(*fresh);
}

// The notice of a set-aside an earlier run did not tell.
std::optional<std::string> untold_note(const std::filesystem::path& path) {
  constexpr std::size_t kMaxNoteBytes = 64 * 1024;
  auto text = read_regular_file(set_aside_note_path(path), kMaxNoteBytes);
  if (!text || text->empty() || text->size() > kMaxNoteBytes) return std::nullopt;
  return text::to_valid_utf8(*text);
}

}  // namespace

std::expected<std::unique_ptr<MessageDb>, std::string> open_message_db(
    const std::filesystem::path& data_dir, std::string_view username) {
  const std::filesystem::path path = message_db_path(data_dir, username);
  // A failure here is left for SQLite to report when it opens the file.
  (void)create_private_dirs(path.parent_path());

  auto opened = open_cache_file(path);
  if (opened) {
    if (auto note = untold_note(path)) (*opened)->note_set_aside(std::move(*note));
    return std::move(*opened);
  }
  if (!opened.error().unusable) return std::unexpected(std::move(opened.error().text));
  return replace_unusable(path, opened.error().text);
}

std::filesystem::path set_aside_note_path(const std::filesystem::path& cache_file) {
  return with_suffix(cache_file, ".untold");
}

std::expected<std::int64_t, std::string> purge_expired_messages(MessageDb& db, std::int64_t days) {
  if (days < 1) return 0;
  sqlite::Database& conn = db.connection();
  // Without the index the purge is only slower; it still deletes the same rows.
  (void)conn.exec_batch(kPurgeIndex);
  const std::string modifier = "-" + std::to_string(days) + " days";
  {
    auto st = conn.prepare(kPurge);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto rc = st->bind_text(1, modifier); !rc) return std::unexpected(rc.error());
    if (auto rc = st->execute(); !rc) return std::unexpected(rc.error());
  }
  const std::int64_t deleted = conn.changes();
  if (deleted > 0) (void)conn.exec_batch(kCompact);
  return deleted;
}

void MessageDb::run_pending_purge() {
  const std::int64_t days = *pending_purge_days_;
  pending_purge_days_.reset();
  (void)purge_expired_messages(*this, days);
}

void run_scheduled_purge(AppState& state) {
  auto slot = state.db.lock();
  if (*slot) (void)(*slot)->connection();
}

void apply_cache_retention(AppState& state) {
  std::int64_t days = 0;
  {
    auto settings = state.settings.lock();
    days = settings->cache_retention_days;
  }
  if (days <= 0) return;
  auto slot = state.db.lock();
  if (*slot) (void)purge_expired_messages(**slot, days);
}

// ---- Rows ------------------------------------------------------------------------------------

std::expected<void, std::string> upsert_messages(MessageDb& db,
                                                 const std::vector<Message>& messages) {
  sqlite::Database& conn = db.connection();
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  {
    // The statement is released before COMMIT; an early return rolls back through `tx`.
    auto st = conn.prepare(kUpsert);
    if (!st) return std::unexpected(std::move(st.error()));
    if (const int n = st->parameter_count(); n != kUpsertParams) {
      return std::unexpected("wrong number of parameters: the statement has " + std::to_string(n) +
                             ", " + std::to_string(kUpsertParams) + " are bound");
    }
    StoredTexts texts;
    for (const Message& m : messages) {
      if (auto rc = bind_message(*st, m, texts); !rc) return std::unexpected(rc.error());
      if (auto rc = st->execute(); !rc) return std::unexpected(rc.error());
      st->reset();
    }
  }
  return tx->commit();
}

bool is_lock_text(std::string_view error) {
  return error == sqlite3_errstr(SQLITE_BUSY) || error == sqlite3_errstr(SQLITE_LOCKED);
}

bool failed_on_lock(MessageDb& db) {
  const int code = sqlite3_errcode(db.connection().handle()) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

namespace {

constexpr std::string_view kDeleteRow = "DELETE FROM messages WHERE id = ?1";

// How one attempt at the waiting writes ended.
enum class Attempt { kWritten, kLocked, kFailed };

// One write inside the open transaction. A row a change cannot read is left as it is, as an update
// of a row that is not there is: only the lock and failures to write end the transaction. The
// queued write itself never changes: an attempt the lock ends reads the row again next time, so
// a change never carries a row as it read at an earlier attempt over what was written since.
sqlite::Result<void> apply_write(MessageDb& db, sqlite::Statement& upsert,
                                 sqlite::Statement& remove, const RowWrite& write,
                                 StoredTexts& texts) {
  if (write.kind == RowWrite::Kind::kDelete) {
    remove.reset();
    if (auto rc = remove.bind_int64(1, write.id); !rc) return rc;
    return remove.execute();
  }
  std::optional<Message> changed;
  if (write.kind == RowWrite::Kind::kChange) {
    auto loaded = load_cached_message(db, write.id);
    if (!loaded) {
      if (failed_on_lock(db)) return std::unexpected(std::move(loaded.error()));
      return {};
    }
    if (!*loaded) return {};
    changed = std::move(**loaded);
    if (write.change) write.change(*changed);
  }
  upsert.reset();
  if (auto rc = bind_message(upsert, changed ? *changed : write.message, texts); !rc) return rc;
  return upsert.execute();
}

// Writes every waiting write in one transaction; on success none wait any more.
Attempt write_waiting(MessageDb& db, std::string& error) {
  WriteQueue& waiting = db.waiting_writes();
  sqlite::Database& conn = db.connection();
  const auto failed = [&](std::string text) {
    error = std::move(text);
    return failed_on_lock(db) ? Attempt::kLocked : Attempt::kFailed;
  };
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return failed(std::move(tx.error()));
  {
    // The statements are released before COMMIT; an early return rolls back through `tx`.
    auto upsert = conn.prepare(kUpsert);
    if (!upsert) return failed(std::move(upsert.error()));
    auto remove = conn.prepare(kDeleteRow);
    if (!remove) return failed(std::move(remove.error()));
    StoredTexts texts;
    std::optional<std::string> write_error;
    waiting.for_each([&](const RowWrite& write) {
      if (write_error) return;
      if (auto rc = apply_write(db, *upsert, *remove, write, texts); !rc) {
        write_error = std::move(rc.error());
      }
    });
    if (write_error) return failed(std::move(*write_error));
  }
  if (auto rc = tx->commit(); !rc) return failed(std::move(rc.error()));
  waiting.clear();
  return Attempt::kWritten;
}

// One attempt, waiting for the lock up to `busy_ms`.
std::expected<WriteState, std::string> try_waiting_writes(MessageDb& db, int busy_ms) {
  WriteQueue& waiting = db.waiting_writes();
  if (waiting.empty()) return WriteState::kWritten;
  sqlite::Database& conn = db.connection();
  if (busy_ms != kBusyTimeoutMs) (void)conn.set_busy_timeout(busy_ms);
  std::string error;
  const Attempt attempt = write_waiting(db, error);
  if (busy_ms != kBusyTimeoutMs) (void)conn.set_busy_timeout(kBusyTimeoutMs);
  switch (attempt) {
    case Attempt::kWritten: return WriteState::kWritten;
    case Attempt::kFailed: waiting.clear(); return std::unexpected(std::move(error));
    case Attempt::kLocked: break;
  }
  return WriteState::kWaiting;
}

}  // namespace

bool WriteQueue::push(RowWrite write, bool bounded) {
  if (write.kind == RowWrite::Kind::kStore) {
    if (bounded && !has_room_for(1)) return false;
    ++stores_;
  }
  writes_.push_back(std::move(write));
  return true;
}

void WriteQueue::append(WriteQueue other) {
  for (RowWrite& write : other.writes_) writes_.push_back(std::move(write));
  stores_ += other.stores_;
}

std::expected<WriteState, std::string> write_rows(MessageDb& db, std::vector<RowWrite> writes) {
  WriteQueue& waiting = db.waiting_writes();
  const bool held_up = !waiting.empty();
  // The stores of one call are taken or refused together, so that a caller knows which of its
  // messages the cache will hold.
  const auto stores = static_cast<std::size_t>(
      std::ranges::count(writes, RowWrite::Kind::kStore, [](const RowWrite& w) { return w.kind; }));
  const bool refused = held_up && !waiting.has_room_for(stores);
  for (RowWrite& write : writes) {
    if (refused && write.kind == RowWrite::Kind::kStore) continue;
    // Nothing waits before a call that meets no lock: it is tried whole, whatever its size.
    waiting.push(std::move(write), held_up);
  }
  auto written = try_waiting_writes(db, held_up ? 0 : kBusyTimeoutMs);
  // Also when the lock went at this attempt: the refused stores were never tried.
  if (refused && written) return WriteState::kRefused;
  return written;
}

std::expected<WriteState, std::string> retry_waiting_writes(MessageDb& db) {
  return try_waiting_writes(db, 0);
}

namespace {

// The key of a connection's parked writes.
std::string open_file_of(MessageDb& db) { return db.file_name(); }

}  // namespace

std::string MessageDb::file_name() {
  const char* name = sqlite3_db_filename(db_.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

void close_message_db(AppState& state, std::unique_ptr<MessageDb> db) {
  if (!db) return;
  WriteQueue waiting = db->take_waiting_writes();
  const std::string file = open_file_of(*db);
  db.reset();
  if (waiting.empty() || file.empty()) return;
  auto parked = state.parked_writes.lock();
  parked->by_file[file].append(std::move(waiting));
}

void restore_parked_writes(AppState& state, MessageDb& db) {
  const std::string file = open_file_of(db);
  WriteQueue waiting;
  {
    auto parked = state.parked_writes.lock();
    const auto it = parked->by_file.find(file);
    if (it == parked->by_file.end()) return;
    waiting = std::move(it->second);
    parked->by_file.erase(it);
  }
  waiting.append(db.take_waiting_writes());
  db.waiting_writes().append(std::move(waiting));
}

void take_over_waiting_writes(MessageDb& to, MessageDb& from) {
  if (&to == &from || from.waiting_writes().empty() || open_file_of(to) != open_file_of(from)) {
    return;
  }
  to.waiting_writes().append(from.take_waiting_writes());
}

Message as_stored(Message message) {
  message.type = "message";
  message.is_recalled = false;
  return message;
}

std::expected<std::optional<Message>, std::string> load_cached_message(MessageDb& db,
                                                                       std::int64_t id) {
  auto st = db.connection().prepare(kSelectOne);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto rc = st->bind_int64(1, id); !rc) return std::unexpected(rc.error());
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Message>();
  auto message = message_from_row(*st);
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<Message>(std::move(*message));
}

std::expected<void, std::string> delete_cached_message(MessageDb& db, std::int64_t id) {
  auto st = db.connection().prepare(kDeleteOne);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto rc = st->bind_int64(1, id); !rc) return std::unexpected(rc.error());
  return st->execute();
}

std::expected<std::int64_t, std::string> newest_cached_id(MessageDb& db) {
  auto st = db.connection().prepare(kNewestId);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return 0;
  return st->column_int64(0);
}

namespace {

// Where the columns of a message row are, found once per statement rather than once per row.
struct MessageColumns {
  int images, audio, id, title, body, link, channel_id, level, cover, created_at;
};

std::expected<MessageColumns, std::string> message_columns(const sqlite::Statement& row) {
  MessageColumns c{};
  const std::pair<std::string_view, int*> wanted[] = {
      {"images", &c.images},         {"audio", &c.audio}, {"id", &c.id},
      {"title", &c.title},           {"body", &c.body},   {"link", &c.link},
      {"channel_id", &c.channel_id}, {"level", &c.level}, {"cover", &c.cover},
      {"created_at", &c.created_at},
  };
  for (const auto& [name, slot] : wanted) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    *slot = *index;
  }
  return c;
}

std::expected<Message, std::string> read_message_row(const sqlite::Statement& row,
                                                     const MessageColumns& col) {
  // The reading order decides which error an unreadable row reports.
  auto images = text_of(row, col.images);
  if (!images) return std::unexpected(std::move(images.error()));
  auto audio = column_optional_text(row, col.audio);
  if (!audio) return std::unexpected(std::move(audio.error()));
  auto id = int_of(row, col.id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = text_of(row, col.title);
  if (!title) return std::unexpected(std::move(title.error()));
  auto body = text_of(row, col.body);
  if (!body) return std::unexpected(std::move(body.error()));
  auto link = column_optional_text(row, col.link);
  if (!link) return std::unexpected(std::move(link.error()));
  auto channel_id = column_optional_int64(row, col.channel_id);
  if (!channel_id) return std::unexpected(std::move(channel_id.error()));
  auto level = column_optional_text(row, col.level);
  if (!level) return std::unexpected(std::move(level.error()));
  auto cover = column_optional_text(row, col.cover);
  if (!cover) return std::unexpected(std::move(cover.error()));
  auto created_at = text_of(row, col.created_at);
  if (!created_at) return std::unexpected(std::move(created_at.error()));

  Message m;
  m.id = *id;
  m.title = std::move(*title);
  m.body = std::move(*body);
  m.link = std::move(*link);
  m.channel_id = *channel_id;
  m.level = level->has_value() ? std::move(**level) : default_message_level();
  m.images = read_images(*images);
  m.cover = std::move(*cover);
  if (audio->has_value()) m.audio = read_stored_audio(**audio);
  m.created_at = std::move(*created_at);
  return as_stored(std::move(m));
}

}  // namespace

std::expected<Message, std::string> message_from_row(const sqlite::Statement& row) {
  auto columns = message_columns(row);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return read_message_row(row, *columns);
}

// ---- Local history ---------------------------------------------------------------------------

LocalHistoryQuery build_local_history_query(std::optional<std::int64_t> channel,
                                            std::optional<std::int64_t> before,
                                            std::optional<std::uint32_t> limit) {
  std::vector<std::string_view> conditions;
  LocalHistoryQuery q;
  if (channel) {
    if (*channel == 0) {
      conditions.push_back("channel_id IS NULL");
    } else {
      conditions.push_back("channel_id = ?");
      q.values.push_back(*channel);
    }
  }
  if (before) {
    conditions.push_back("id < ?");
    q.values.push_back(*before);
  }
  q.sql = "SELECT * FROM messages";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    q.sql += i == 0 ? " WHERE " : " AND ";
    q.sql += conditions[i];
  }
  q.sql += " ORDER BY id DESC LIMIT ?";
  q.values.push_back(limit.value_or(kDefaultHistoryLimit));
  return q;
}

std::expected<std::vector<Message>, std::string> query_local_history(
    MessageDb& db, std::optional<std::int64_t> channel, std::optional<std::int64_t> before,
    std::optional<std::uint32_t> limit) {
  const LocalHistoryQuery q = build_local_history_query(channel, before, limit);
  auto st = db.connection().prepare(q.sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < q.values.size(); ++i) {
    if (auto rc = st->bind_int64(static_cast<int>(i + 1), q.values[i]); !rc) {
      return std::unexpected(rc.error());
    }
  }
  auto columns = message_columns(*st);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<Message> list;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto message = read_message_row(*st, *columns);
    if (!message) return std::unexpected(std::move(message.error()));
    list.push_back(std::move(*message));
  }
  std::reverse(list.begin(), list.end());
  return list;
}

// ---- Ranges the service answered ------------------------------------------------------------

std::optional<AnsweredRange> answered_range(const std::vector<Message>& answer,
                                            std::optional<std::int64_t> before,
                                            std::optional<std::int64_t> channel, bool search) {
  if (answer.empty() || search) return std::nullopt;
  const auto [lowest, highest] = std::ranges::minmax(answer, {}, &Message::id);
  AnsweredRange range{channel, lowest.id, highest.id};
  if (before) {
    // An id at or past `before` is no part of what was asked for.
    if (*before == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    range.high = *before - 1;
  }
  if (range.low > range.high) return std::nullopt;
  return range;
}

std::expected<std::vector<std::int64_t>, std::string> cached_ids_missing(
    MessageDb& db, const AnsweredRange& range, const std::vector<Message>& answer) {
  std::string sql = "SELECT id FROM messages WHERE id >= ?1 AND id <= ?2";
  if (range.channel) {
    sql += *range.channel == 0 ? " AND channel_id IS NULL" : " AND channel_id = ?3";
  }
  sql += " ORDER BY id";
  auto st = db.connection().prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto rc = st->bind_int64(1, range.low); !rc) return std::unexpected(rc.error());
  if (auto rc = st->bind_int64(2, range.high); !rc) return std::unexpected(rc.error());
  if (range.channel && *range.channel != 0) {
    if (auto rc = st->bind_int64(3, *range.channel); !rc) return std::unexpected(rc.error());
  }
  std::vector<std::int64_t> given;
  given.reserve(answer.size());
  for (const Message& m : answer) given.push_back(m.id);
  std::ranges::sort(given);
  std::vector<std::int64_t> missing;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = st->column_int64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!std::ranges::binary_search(given, *id)) missing.push_back(*id);
  }
  return missing;
}

// ---- Cache information and clearing ----------------------------------------------------------

double size_in_mb(std::uintmax_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

std::string write_cache_info(const CacheInfo& info) {
  std::string out = "{\"count\":";
  json::write_int(out, info.count);
  out += ",\"latest_id\":";
  json::write_int(out, info.latest_id);
  out += ",\"path\":";
  json::write_string(out, info.path);
  out += ",\"size_mb\":";
  out += format_size_mb(info.size_mb);
  out += ",\"retention_days\":";
  json::write_int(out, info.retention_days);
  if (info.error) {
    out += ",\"error\":";
    json::write_string(out, *info.error);
  }
  out += '}';
  return out;
}

CacheInfo collect_cache_info(AppState& state) {
  std::string username;
  CacheInfo info;
  {
    auto settings = state.settings.lock();
    username = settings->username;
    info.retention_days = settings->cache_retention_days;
  }
  const std::filesystem::path path = message_db_path(state.data_dir, username);

  // A count that cannot be read (another process holds the file locked) is said as the error
  // when nothing else is wrong.
  std::optional<std::string> unread;
  {
    auto slot = state.db.lock();
    if (*slot) {
      auto st = (*slot)->connection().prepare(kCounts);
      auto row = st ? st->step() : std::unexpected(std::move(st.error()));
      if (row && *row) {
        auto count = st->column_int64(0);
        auto latest = st->column_int64(1);
        if (count && latest) {
          info.count = *count;
          info.latest_id = *latest;
        }
      } else if (!row) {
        unread = std::move(row.error());
      }
    }
  }
  info.error = current_cache_problem(state);
  if (!info.error) info.error = std::move(unread);
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  info.size_mb = ec ? 0.0 : size_in_mb(bytes);
  info.path = text::to_valid_utf8(path.native());
  return info;
}

std::expected<std::int64_t, std::string> clear_cached_messages(MessageDb& db) {
  sqlite::Database& conn = db.connection();
  {
    auto st = conn.prepare(kClear);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto rc = st->execute(); !rc) return std::unexpected(rc.error());
  }
  const std::int64_t deleted = conn.changes();
  (void)conn.exec_batch(kCompact);
  return deleted;
}

namespace {

// True when the integrity check finds damage. A check that cannot run for another reason (a lock
// held elsewhere) is no evidence of damage.
bool found_damage(MessageDb& db) {
  auto st = db.connection().prepare(kQuickCheck);
  if (!st) return failed_on_damage(db.connection());
  auto row = st->step();
  if (!row) return failed_on_damage(db.connection());
  if (!*row) return false;
  auto verdict = st->column_text(0);
  return verdict && *verdict != "ok";
}

}  // namespace

std::expected<std::int64_t, std::string> clear_or_replace_cache(std::unique_ptr<MessageDb>& db) {
  auto deleted = clear_cached_messages(*db);
  if (!deleted && !failed_on_damage(db->connection())) return deleted;
  // After the compaction the file holds almost nothing, so the full check is cheap here.
  if (deleted && !found_damage(*db)) return deleted;

  const char* name = sqlite3_db_filename(db->connection().handle(), "main");
  if (name == nullptr || *name == '\0') return std::unexpected(std::string("no cache file"));
  const std::filesystem::path path(name);
  std::string damage = deleted ? std::string(sqlite3_errstr(SQLITE_CORRUPT)) : deleted.error();
  db.reset();  // the file must be closed before it moves
  auto fresh = replace_unusable(path, damage);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  db = std::move(*fresh);
  return 0;
}

}  // namespace velmora

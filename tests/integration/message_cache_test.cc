// The per-user message cache against real SQLite files in a temporary folder.

#include "app/feed/message_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "core/sqlite/database.h"
#include "support/dates.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::days_ago;

// ---- Fixture -----------------------------------------------------------------------------------

unsigned mode_of(const fs::path& p) {
  // Uses stat, which follows links, and returns 0 for a missing path, so a file that was never
  // made fails a mode check with 0.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Opens a database through the access layer alone, without open_message_db, so no schema,
// migration or file modes are applied. It serves hand-made old files and the in-memory
// access-layer tests.
sqlite::Database raw_open(const fs::path& p) {
  auto db = sqlite::Database::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return std::move(*db);
}

// The ASSERT in this void helper ends only the helper on failure, not the calling test. The test
// goes on with the failure recorded.
void exec(sqlite::Database& db, std::string_view sql) {
  auto rc = db.exec_batch(sql);
  ASSERT_TRUE(rc) << sql << ": " << rc.error();
}

// Reads the first column of the first row as an integer. It returns -1 when the statement cannot
// be prepared or the value cannot be read as an integer, and a missing row is recorded as a
// failure.
std::int64_t query_int(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  auto v = st->column_int64(0);
  return v ? *v : -1;
}

std::optional<std::string> query_text(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return std::nullopt;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  if (st->column_is_null(0)) return std::nullopt;
  auto v = st->column_text(0);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

struct Column {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
  bool operator==(const Column&) const = default;
};

// Lets gtest print a column as a short definition when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Column& c) {
  return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "")
            << (c.default_value ? " DEFAULT " + *c.default_value : "");
}

// Lists the columns of messages in table order. table_info puts the name in column 1, the type in
// 2, notnull in 3 and the default in 4. step().value_or(false) ends the loop both at the last row
// and on an error, and "?" marks text that could not be read.
std::vector<Column> table_columns(sqlite::Database& db) {
  std::vector<Column> out;
  auto st = db.prepare("PRAGMA table_info(messages)");
  EXPECT_TRUE(st);
  while (st && st->step().value_or(false)) {
    Column c;
    c.name = st->column_text(1).value_or("?");
    c.type = st->column_text(2).value_or("?");
    c.not_null = st->column_int64(3).value_or(0) != 0;
    if (!st->column_is_null(4)) c.default_value = st->column_text(4).value_or("?");
    out.push_back(c);
  }
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<Message>& list) {
  std::vector<std::int64_t> ids;
  for (const auto& m : list) ids.push_back(m.id);
  return ids;
}

// A minimal message with a fixed created_at. When no channel is given, the stored channel_id is
// NULL.
Message make_message(std::int64_t id, std::optional<std::int64_t> channel = std::nullopt) {
  Message m;
  m.id = id;
  m.channel_id = channel;
  m.title = "title " + std::to_string(id);
  m.body = "body";
  m.created_at = "2024-05-01T08:00:00+08:00";
  return m;
}

// A message with every optional field set, including quotes, an accented letter, non-ASCII audio
// name, and absolute and relative URLs, so that a round trip exercises escaping and every column.
Message full_message(std::int64_t id) {
  Message m = make_message(id, 7);
  m.title = "Markets \"open\" \u00E9";
  m.body = "**bold**\nline two";
  m.link = "https://example.org/a";
  m.level = "urgent";
  m.images = {"https://example.org/1.png", "/2.png"};
  m.cover = "https://example.org/cover.png";
  m.audio = Audio{"a1", "/media/a.mp3", "\u64AD\u62A5", 2048, "audio/mpeg"};
  return m;
}

// What a message looks like after a trip through the cache.
Message as_cached(Message m) {
  // The cache does not keep type or the recall flag: a message read back has type "message" and
  // is_recalled false, whatever was stored.
  m.type = "message";
  m.is_recalled = false;
  return m;
}

class CacheTest : public ::testing::Test {
 protected:
  // The folder is not made here, so opening the cache has to create it.
  fs::path data_dir() const { return tmp.root() / "data"; }
  fs::path db_file(std::string_view user = "alice") const {
    return message_db_path(data_dir(), user);
  }

  // Returns null when opening fails, after recording the failure, so callers ASSERT on the
  // pointer.
  std::unique_ptr<MessageDb> open(std::string_view user = "alice") {
    auto db = open_message_db(data_dir(), user);
    EXPECT_TRUE(db) << (db ? "" : db.error());
    return db ? std::move(*db) : nullptr;
  }

  // A file laid out by an older version: a looser table without `audio`.
  void write_old_file(std::string_view extra_sql = "") {
    // Creates the folders itself. Row 1 has a channel and NULL link and cover, and row 2 has no
    // channel but has a link, an image and a cover. extra_sql runs after the inserts, for example
    // to add a column or empty the table.
    fs::create_directories(db_file().parent_path());
    auto db = raw_open(db_file());
    exec(db, "CREATE TABLE messages (id INTEGER PRIMARY KEY, channel_id INTEGER, title TEXT, "
             "body TEXT, link TEXT, level TEXT, created_at TEXT, images TEXT, cover TEXT);");
    exec(db, "INSERT INTO messages VALUES (1, 3, 't1', 'b1', NULL, 'normal', '2024-01-01', '[]', "
             "NULL), (2, NULL, 't2', 'b2', 'https://l', NULL, '2024-01-02', '[\"/i.png\"]', 'c');");
    if (!extra_sql.empty()) exec(db, extra_sql);
  }

  // gtest makes a new fixture object for each test, so every test gets its own temporary folder.
  testing::TempDir tmp{"velmora-cache"};
};

// ---- Access layer ----------------------------------------------------------------------------

TEST(SqliteLayer, BatchStopsAtTheFirstFailureWithSqlitesMessage) {
  auto db = raw_open(":memory:");
  // The second statement fails. The first statement's table stays, because nothing is rolled back,
  // and the third statement never runs. The error is SQLite's own message with nothing added.
  auto rc = db.exec_batch("CREATE TABLE a(x); INSERT INTO nope VALUES (1); CREATE TABLE b(x);");
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error(), "no such table: nope");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), 0);
  // Rows of a statement are ignored; each statement runs once.
  exec(db, "INSERT INTO a VALUES (1); SELECT x FROM a; INSERT INTO a VALUES (2);");
  // Two rows show that the SELECT in the middle neither stopped the batch nor ran the inserts
  // again.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM a"), 2);
}

TEST(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  auto db = raw_open(":memory:");
  exec(db, "CREATE TABLE a(x)");
  {
    // The transaction object goes out of scope without commit, which rolls the insert back.
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec(db, "INSERT INTO a VALUES (1)");
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM a"), 0);
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec(db, "INSERT INTO a VALUES (1)");
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM a"), 1);
}

TEST(SqliteLayer, StrictColumnReadersAndBoundValues) {
  auto db = raw_open(":memory:");
  exec(db, "CREATE TABLE a(i, t)");
  auto ins = db.prepare("INSERT INTO a VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  // A text that looks like SQL stays a value.
  ASSERT_TRUE(ins->bind_int64(1, 5));
  // The text is bound as a value, so it is stored verbatim and never parsed as SQL. Parameter
  // indexes start at 1.
  ASSERT_TRUE(ins->bind_text(2, "x'); DROP TABLE a; --"));
  ASSERT_TRUE(ins->execute());
  // prepare refuses text that holds more than one statement.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));

  auto st = db.prepare("SELECT i, t, NULL AS n FROM a");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0).value_or(-1), 5);
  EXPECT_EQ(st->column_text(1).value_or("?"), "x'); DROP TABLE a; --");
  // The readers convert nothing: reading an integer as text or text as an integer is an error that
  // names the stored type, the index and the column.
  EXPECT_EQ(st->column_text(0).error(), "invalid column type INTEGER at index 0, name i");
  EXPECT_EQ(st->column_int64(1).error(), "invalid column type TEXT at index 1, name t");
  EXPECT_TRUE(st->column_is_null(2));
  // Column names are matched without regard to case, so "T" finds column t at index 1.
  EXPECT_EQ(st->column_index("T").value_or(-1), 1);
  EXPECT_FALSE(st->column_index("missing"));
}

// ---- File name -------------------------------------------------------------------------------

TEST(MessageDbPath, CleansTheUserNameIntoOneFileName) {
  // Per these cases, the file name is built as follows. Letters and numbers of any script are
  // kept, as are dots and hyphens. Other characters, invalid bytes included, turn into
  // underscores, one per character. Leading and trailing underscores are trimmed, and an empty
  // result becomes guest. The name is then cut to 48 characters. That is why 47 b's plus " more"
  // keeps its trailing "_", and why 50 Han characters keep 48.
  const std::string letters60(60, 'a');
  const std::string letters47(47, 'b');
  std::string han50;
  for (int i = 0; i < 50; ++i) han50 += "\u65B0";
  std::string han48;
  for (int i = 0; i < 48; ++i) han48 += "\u65B0";
  struct Case {
    std::string user;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"", "news_guest.db"},
      {"___", "news_guest.db"},
      {"_bob_", "news_bob.db"},
      {" bob ", "news_bob.db"},
      {"a b/c\\d", "news_a_b_c_d.db"},
      {"x.y-z", "news_x.y-z.db"},
      {"\u65B0\u95FB", "news_\u65B0\u95FB.db"},
      {"a\U0001F600", "news_a.db"},
      {"a!!b", "news_a__b.db"},
      {"a:b\x01"
       "c",
       "news_a_b_c.db"},
      {"Zo\u00EB", "news_Zo\u00EB.db"},
      // Numbers of the three numeric categories: Nd, Nl, No.
      {"\u0663\u216B\u00BD", "news_\u0663\u216B\u00BD.db"},
      {"\xFF", "news_guest.db"},
      {"a\xFF"
       "b",
       "news_a_b.db"},
      {letters60, "news_" + std::string(48, 'a') + ".db"},
      {letters47 + " more", "news_" + letters47 + "_.db"},
      {han50, "news_" + han48 + ".db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_db_path("/d", c.user).filename().string(), c.file) << "user " << c.user;
  }
  // The file sits in a "cache" folder under the data folder.
  EXPECT_EQ(message_db_path("/data/dir", "demo user"),
            fs::path("/data/dir/cache/news_demo_user.db"));
}

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(CacheTest, NewFileGetsFolderTableIndexAndPrivateModes) {
  // With umask 022, plainly created files would be 0755 or 0644, so the private modes checked
  // below have to come from the cache code. The mask is restored before any ASSERT can end the
  // test.
  const mode_t old_mask = ::umask(022);
  auto db = open();
  ::umask(old_mask);
  ASSERT_TRUE(db);
  // title, body, created_at and images are NOT NULL with defaults, images defaulting to an empty
  // array. SQLite reports an INTEGER PRIMARY KEY as nullable.
  const std::vector<Column> expected = {
      {"id", "INTEGER", false, std::nullopt}, {"channel_id", "INTEGER", false, std::nullopt},
      {"title", "TEXT", true, "''"},          {"body", "TEXT", true, "''"},
      {"link", "TEXT", false, std::nullopt},  {"level", "TEXT", false, std::nullopt},
      {"created_at", "TEXT", true, "''"},     {"images", "TEXT", true, "'[]'"},
      {"cover", "TEXT", false, std::nullopt}, {"audio", "TEXT", false, std::nullopt},
  };
  auto& conn = db->connection();
  EXPECT_EQ(table_columns(conn), expected);
  EXPECT_EQ(query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_messages_channel'"),
            "CREATE INDEX idx_messages_channel ON messages(channel_id, id DESC)");
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(conn, "PRAGMA synchronous"), 1);  // NORMAL

  // A write brings the -wal and -shm files; all three stay private.
  ASSERT_TRUE(upsert_messages(*db, {make_message(1)}));
  // The modes are checked only after a write, because the -wal and -shm files exist only from then
  // on.
  EXPECT_EQ(mode_of(data_dir()), 0700U);
  EXPECT_EQ(mode_of(data_dir() / "cache"), 0700U);
  EXPECT_EQ(mode_of(db_file()), 0600U);
  EXPECT_EQ(mode_of(db_file().string() + "-wal"), 0600U);
  EXPECT_EQ(mode_of(db_file().string() + "-shm"), 0600U);
}

// The old file's extra column stays at index 9, and audio is added after it at index 10. Title
// keeps its old nullable definition, so migration adds a column rather than rebuilding the table.
// The second open yields the same schema text and 11 columns, so audio is not added twice.
TEST_F(CacheTest, MigrationAddsAudioOnceAndKeepsRows) {
  // An extra column of some other version stays as it is.
  write_old_file("ALTER TABLE messages ADD COLUMN extra TEXT DEFAULT 'x';");
  std::string schema_after_first;
  {
    auto db = open();
    ASSERT_TRUE(db);
    auto& conn = db->connection();
    const auto cols = table_columns(conn);
    ASSERT_EQ(cols.size(), 11U);
    EXPECT_EQ(cols[9].name, "extra");
    EXPECT_EQ(cols[10], (Column{"audio", "TEXT", false, std::nullopt}));
    EXPECT_FALSE(cols[2].not_null);  // the old title column is not redefined
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 2);
    schema_after_first =
        query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'messages'").value_or("?");
    // Old row 2 reads back with its link and image, and with no audio because that column is NULL.
    auto two = load_cached_message(*db, 2);
    ASSERT_TRUE(two && *two);
    EXPECT_EQ((*two)->link, "https://l");
    EXPECT_EQ((*two)->images, std::vector<std::string>{"/i.png"});
    EXPECT_EQ((*two)->audio, std::nullopt);
  }
  auto db = open();
  ASSERT_TRUE(db);
  auto& conn = db->connection();
  EXPECT_EQ(table_columns(conn).size(), 11U);
  EXPECT_EQ(query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            schema_after_first);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 2);
}

// Only the file is replaced; the folder-level cases and the application's side are in
// cache_damage_test.cc.
TEST_F(CacheTest, FileThatIsNotADatabaseIsKeptAsBadAndReplaced) {
  fs::create_directories(db_file().parent_path());
  // 4096 bytes of 'j' cannot be an SQLite file, so opening treats it as damage. The bytes are kept
  // unchanged beside it, and a new working cache takes its place.
  const std::string junk(4096, 'j');
  std::ofstream(db_file(), std::ios::binary) << junk;
  auto db = open_message_db(data_dir(), "alice");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(upsert_messages(**db, {make_message(1)}));
  EXPECT_EQ(newest_cached_id(**db).value_or(-1), 1);
  // += appends to the file name itself, giving news_alice.db.bad.
  std::ifstream in(fs::path(db_file()) += ".bad", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST_F(CacheTest, UnopenablePathReportsSqlitesError) {
  // A folder where the file should be.
  fs::create_directories(db_file());
  auto db = open_message_db(data_dir(), "alice");
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().empty());
  // Not damage: nothing is set aside.
  EXPECT_TRUE(fs::is_directory(db_file()));
  EXPECT_FALSE(fs::exists(fs::path(db_file()) += ".bad"));
}

// ---- Rows ------------------------------------------------------------------------------------

TEST_F(CacheTest, UpsertStoresEveryFieldAndReplacesWholeRows) {
  auto db = open();
  ASSERT_TRUE(db);
  Message sent = full_message(10);
  // The values set here are ones the cache does not keep, to show that they read back as the
  // defaults given by as_cached.
  sent.type = "update";
  sent.is_recalled = true;
  ASSERT_TRUE(upsert_messages(*db, {sent, make_message(11)}));
  auto back = load_cached_message(*db, 10);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, as_cached(sent));

  auto& conn = db->connection();
  EXPECT_EQ(query_text(conn, "SELECT audio FROM messages WHERE id = 10"),
            R"({"id":"a1","url":"/media/a.mp3","name":")"
            "\u64AD\u62A5"
            R"(","size":2048,"mime":"audio/mpeg"})");
  EXPECT_EQ(query_text(conn, "SELECT images FROM messages WHERE id = 10"),
            R"(["https://example.org/1.png","/2.png"])");
  // An empty image list is stored as "[]", not NULL.
  EXPECT_EQ(query_text(conn, "SELECT images FROM messages WHERE id = 11"), "[]");

  // A newer version without link, cover, audio or channel clears them.
  Message plain = make_message(10);
  // The upsert replaces the whole row, so fields missing from the new version become NULL rather
  // than keeping their old values.
  ASSERT_TRUE(upsert_messages(*db, {plain}));
  back = load_cached_message(*db, 10);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, as_cached(plain));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE id = 10 AND link IS NULL AND "
                            "cover IS NULL AND audio IS NULL AND channel_id IS NULL"),
            1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 2);

  // An empty list succeeds and changes nothing.
  EXPECT_TRUE(upsert_messages(*db, {}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(CacheTest, FailedUpsertStoresNothingOfTheList) {
  auto db = open();
  ASSERT_TRUE(db);
  auto& conn = db->connection();
  // The trigger aborts the insert of id 2 in the middle of the list. Because the whole list is
  // written in one transaction, id 1 is rolled back too, and the error is the trigger's message.
  exec(conn, "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 2 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto rc = upsert_messages(*db, {make_message(1), make_message(2), make_message(3)});
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error(), "refused");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 0);
  // The connection is usable afterwards.
  ASSERT_TRUE(upsert_messages(*db, {make_message(1), make_message(3)}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(CacheTest, LoadAndDeleteOneMessage) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(upsert_messages(*db, {make_message(5)}));
  // A missing id is a success holding no message, not an error. Deleting a missing id also
  // succeeds.
  auto missing = load_cached_message(*db, 999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(delete_cached_message(*db, 999));
  EXPECT_TRUE(delete_cached_message(*db, 5));
  auto gone = load_cached_message(*db, 5);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(CacheTest, NewestCachedIdIsTheLargestIdOrZero) {
  auto db = open();
  ASSERT_TRUE(db);
  // An empty cache gives 0. After the largest id is deleted, the next largest takes its place.
  EXPECT_EQ(newest_cached_id(*db).value_or(-1), 0);
  ASSERT_TRUE(upsert_messages(*db, {make_message(7), make_message(42), make_message(9)}));
  EXPECT_EQ(newest_cached_id(*db).value_or(-1), 42);
  ASSERT_TRUE(delete_cached_message(*db, 42));
  EXPECT_EQ(newest_cached_id(*db).value_or(-1), 9);
}

// Rows an older or foreign writer may leave behind. The old, looser table allows NULLs that the
// current schema refuses.
TEST_F(CacheTest, RowsThatReadBackDegradedOrNotAtAll) {
  // The old schema's rows are deleted, and open then adds audio. ok_cols leaves out link and
  // cover, so they stay NULL.
  write_old_file("DELETE FROM messages;");
  auto db = open();
  ASSERT_TRUE(db);
  auto& conn = db->connection();
  const std::string ok_cols = "channel_id, title, body, level, created_at, images, audio";
  struct Case {
    std::string name;
    std::string values;                    // for ok_cols
    std::optional<std::string> error_has;  // none: the row reads
  };
  // Some faults degrade: images that are not an array of strings read as empty, broken audio reads
  // as none, and a null level reads as "normal". Others make the row unreadable: a text or real
  // channel, a null title or created_at, a title that is not UTF-8, or a blob in audio. Those
  // errors name the column.
  const std::vector<Case> cases = {
      {"images not an array", "NULL, 't', 'b', 'normal', 'c', '{\"a\":1}', NULL", std::nullopt},
      {"images of numbers", "NULL, 't', 'b', 'normal', 'c', '[1,2]', NULL", std::nullopt},
      {"audio broken", "NULL, 't', 'b', 'normal', 'c', '[]', '{\"id\":'", std::nullopt},
      {"level null", "NULL, 't', 'b', NULL, 'c', '[]', NULL", std::nullopt},
      {"channel text", "'abc', 't', 'b', 'normal', 'c', '[]', NULL", "channel_id"},
      {"channel real", "1.5, 't', 'b', 'normal', 'c', '[]', NULL", "channel_id"},
      {"title null", "NULL, NULL, 'b', 'normal', 'c', '[]', NULL", "title"},
      {"title not utf-8", "NULL, CAST(x'ff' AS TEXT), 'b', 'normal', 'c', '[]', NULL",
       "invalid UTF-8"},
      {"created_at null", "NULL, 't', 'b', 'normal', NULL, '[]', NULL", "created_at"},
      // images is read first, so its fault wins over the title's.
      {"images and title null", "NULL, NULL, 'b', 'normal', 'c', NULL, NULL", "images"},
      {"audio a blob", "NULL, 't', 'b', 'normal', 'c', '[]', x'01'", "audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so the single load and the history list both see just
    // this row.
    exec(conn, "DELETE FROM messages");
    exec(conn, "INSERT INTO messages (id, " + ok_cols + ") VALUES (1, " + c.values + ")");
    auto one = load_cached_message(*db, 1);
    auto history = query_local_history(*db, std::nullopt, std::nullopt, std::nullopt);
    if (c.error_has) {
      ASSERT_FALSE(one);
      EXPECT_NE(one.error().find(*c.error_has), std::string::npos) << one.error();
      ASSERT_FALSE(history);
      // The history list fails with the very error of the single load, so one unreadable row fails
      // the whole list.
      EXPECT_EQ(history.error(), one.error());
      continue;
    }
    ASSERT_TRUE(one && *one) << (one ? "no row" : one.error());
    const Message& m = **one;
    EXPECT_EQ(m.title, "t");
    EXPECT_EQ(m.level, "normal");
    EXPECT_TRUE(m.images.empty());
    EXPECT_EQ(m.audio, std::nullopt);
    EXPECT_EQ(m.type, "message");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->size(), 1U);
  }
  // Members the stored text lacks take their defaults, as in every other audio reader.
  exec(conn, "DELETE FROM messages");
  // This audio object has only id and size. The missing url, name and mime read as empty strings.
  exec(conn, "INSERT INTO messages (id, " + ok_cols +
                 ") VALUES (1, NULL, 't', 'b', 'n', 'c', '[]', '{\"id\":\"a\",\"size\":1}')");
  auto partial = load_cached_message(*db, 1);
  ASSERT_TRUE(partial && *partial);
  EXPECT_EQ((*partial)->audio, (Audio{"a", "", "", 1, ""}));
  // The array form with all five values is a whole attachment.
  exec(conn, "DELETE FROM messages");
  // The stored text has spaces around the array. Its five values are read in the order id, url,
  // name, size, mime.
  exec(conn, "INSERT INTO messages (id, " + ok_cols +
                 ") VALUES (1, NULL, 't', 'b', 'n', 'c', '[]', ' [\"a\",\"u\",\"n\",3,\"m\"] ')");
  auto one = load_cached_message(*db, 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->audio, (Audio{"a", "u", "n", 3, "m"}));
}

// ---- Local history ---------------------------------------------------------------------------

TEST(LocalHistoryQuery, ShapesAndValues) {
  struct Case {
    std::optional<std::int64_t> channel, before;
    std::optional<std::uint32_t> limit;
    std::string sql;
    std::vector<std::int64_t> values;
  };
  // Per these cases: with no arguments there is no WHERE and the limit is 100. Channel 0 becomes
  // IS NULL with no bound value. A negative before is bound as given. A limit of 0 stays 0 and the
  // largest uint32 limit stays unchanged. values follow the order of the ? marks.
  const std::vector<Case> cases = {
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       "SELECT * FROM messages ORDER BY id DESC LIMIT ?",
       {100}},
      {3,
       500,
       20,
       "SELECT * FROM messages WHERE channel_id = ? AND id < ? ORDER BY id DESC LIMIT ?",
       {3, 500, 20}},
      {0,
       std::nullopt,
       std::nullopt,
       "SELECT * FROM messages WHERE channel_id IS NULL ORDER BY id DESC LIMIT ?",
       {100}},
      {0,
       -4,
       4294967295U,
       "SELECT * FROM messages WHERE channel_id IS NULL AND id < ? ORDER BY id DESC LIMIT ?",
       {-4, 4294967295}},
      {std::nullopt, 0, 0, "SELECT * FROM messages WHERE id < ? ORDER BY id DESC LIMIT ?", {0, 0}},
  };
  for (const auto& c : cases) {
    const auto q = build_local_history_query(c.channel, c.before, c.limit);
    EXPECT_EQ(q.sql, c.sql);
    EXPECT_EQ(q.values, c.values) << c.sql;
  }
}

TEST_F(CacheTest, LocalHistoryListsTheNewestMatchesOldestFirst) {
  auto db = open();
  ASSERT_TRUE(db);
  // Ids -2..150; every third without a channel, the others in channel 3 or 4. Stored out of order
  // so that the answer's order comes from the query.
  std::vector<Message> rows;
  for (std::int64_t id = 150; id >= -2; --id) {
    if (id == 0) continue;
    // C++ % keeps the sign of a negative id, so adding 3 and taking % 3 again gives 0, 1 or 2. For
    // example, -2 % 3 is -2, and (-2 + 3) % 3 is 1. A remainder of 0 means no channel, 1 means
    // channel 3 and 2 means channel 4. So 85, with 85 % 3 = 1, is in channel 3, and -1 is in
    // channel 4.
    const std::int64_t r = ((id % 3) + 3) % 3;
    rows.push_back(make_message(id, r == 0 ? std::nullopt : std::optional<std::int64_t>(r + 2)));
  }
  ASSERT_TRUE(upsert_messages(*db, rows));

  // The range is inclusive of both ends.
  auto range = [](std::int64_t from, std::int64_t to, std::int64_t step) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i <= to; i += step) v.push_back(i);
    return v;
  };
  struct Case {
    std::string name;
    std::optional<std::int64_t> channel, before;
    std::optional<std::uint32_t> limit;
    std::vector<std::int64_t> ids;
  };
  // Results come newest-first by id and are then listed oldest first. For example, channel 3 below
  // 100 with limit 5 picks 97, 94, 91, 88 and 85, answered as 85 to 97. The "before 0" case gets
  // -2 and -1, because id 0 was never stored.
  const std::vector<Case> cases = {
      {"no arguments: newest 100", std::nullopt, std::nullopt, std::nullopt, range(51, 150, 1)},
      {"limit 0", std::nullopt, std::nullopt, 0, {}},
      {"channel 0: without a channel", 0, std::nullopt, std::nullopt, range(3, 150, 3)},
      {"channel 3 before 100", 3, 100, 5, {85, 88, 91, 94, 97}},
      {"channel 4", 4, std::nullopt, 3, {143, 146, 149}},
      {"before 0: negative ids", std::nullopt, 0, std::nullopt, {-2, -1}},
      {"unknown channel", 99, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto list = query_local_history(*db, c.channel, c.before, c.limit);
    ASSERT_TRUE(list) << c.name << ": " << list.error();
    EXPECT_EQ(ids_of(*list), c.ids) << c.name;
  }
}

// ---- Retention -------------------------------------------------------------------------------

class RetentionTest : public CacheTest {
 protected:
  void SetUp() override {
    db = open();
    ASSERT_TRUE(db);
  }

  // A row with a large body, so that deleting it leaves free pages behind.
  Message bulky(std::int64_t id, std::string created_at) {
    Message m = make_message(id);
    // A 200,000-byte body spans many pages, so deleting the row leaves measurable free pages.
    m.body = std::string(200'000, 'x');
    m.created_at = std::move(created_at);
    return m;
  }

  // freelist_count counts pages freed inside the file but not given back. It reads 0 right after a
  // VACUUM.
  std::int64_t free_pages() { return query_int(db->connection(), "PRAGMA freelist_count"); }
  std::vector<std::int64_t> stored_ids() {
    auto list = query_local_history(*db, std::nullopt, std::nullopt, std::nullopt);
    // -999 marks a failed query, so the result can never equal an expected list.
    return list ? ids_of(*list) : std::vector<std::int64_t>{-999};
  }

  std::unique_ptr<MessageDb> db;
};

TEST_F(RetentionTest, DeletesOnlyDatedRowsOlderThanTheLimitThenCompacts) {
  Message m10 = make_message(2);
  m10.created_at = days_ago(10);
  // Rows 3 and 4 have an empty and an unparsable created_at. Neither is ever deleted by age.
  Message empty = make_message(3);
  empty.created_at = "";
  Message junk = make_message(4);
  junk.created_at = "yesterday-ish";
  ASSERT_TRUE(upsert_messages(*db, {bulky(1, days_ago(40)), m10, empty, junk}));

  for (std::int64_t days : {0, -5}) {
    // 0 and negative day counts delete nothing.
    EXPECT_EQ(purge_expired_messages(*db, days).value_or(-1), 0) << days;
  }
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // 30 days deletes only row 1, which is 40 days old. Its freed pages are compacted away.
  EXPECT_EQ(purge_expired_messages(*db, 30).value_or(-1), 1);
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(free_pages(), 0);  // the VACUUM ran

  // A day count far past any date deletes nothing and does not fail.
  EXPECT_EQ(purge_expired_messages(*db, 3650).value_or(-1), 0);
  // One day deletes the 10-day-old row 2, while the undated rows 3 and 4 stay.
  EXPECT_EQ(purge_expired_messages(*db, 1).value_or(-1), 1);
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{3, 4}));
}

TEST_F(RetentionTest, PurgeDeletingNothingDoesNotCompact) {
  Message recent = make_message(2);
  recent.created_at = days_ago(1);
  ASSERT_TRUE(upsert_messages(*db, {bulky(1, days_ago(1)), recent}));
  // The first purge makes the date index, which takes a page of its own.
  EXPECT_EQ(purge_expired_messages(*db, 30).value_or(-1), 0);
  // Deleting by hand leaves free pages. The purge that follows deletes nothing and keeps them,
  // which shows that compaction follows only a purge that deleted rows.
  exec(db->connection(), "DELETE FROM messages WHERE id = 1");
  const std::int64_t before = free_pages();
  ASSERT_GT(before, 0);
  EXPECT_EQ(purge_expired_messages(*db, 30).value_or(-1), 0);
  EXPECT_EQ(free_pages(), before);
}

TEST_F(RetentionTest, ClearingDeletesEverythingAndAlwaysCompacts) {
  ASSERT_TRUE(upsert_messages(*db, {bulky(1, days_ago(1)), make_message(2), make_message(3)}));
  // Clearing returns the number of rows deleted, here 3, and compacts.
  EXPECT_EQ(clear_cached_messages(*db).value_or(-1), 3);
  EXPECT_EQ(free_pages(), 0);
  // Free pages made by hand go with the next clear, even though it deletes nothing.
  ASSERT_TRUE(upsert_messages(*db, {bulky(1, days_ago(1))}));
  exec(db->connection(), "DELETE FROM messages");
  ASSERT_GT(free_pages(), 0);
  EXPECT_EQ(clear_cached_messages(*db).value_or(-1), 0);
  EXPECT_EQ(free_pages(), 0);
}

// ---- State-level operations ------------------------------------------------------------------

class CacheStateTest : public CacheTest {
 protected:
  // Builds an AppState whose settings file sits in the temporary root. It uses the given data
  // folder, or the fixture's when none is given, and sets only the username and the retention
  // days.
  std::unique_ptr<AppState> make_state(std::string username, std::int64_t retention,
                                       std::unique_ptr<MessageDb> db, const fs::path& dir = {}) {
    Settings settings;
    settings.username = std::move(username);
    settings.cache_retention_days = retention;
    return std::make_unique<AppState>(tmp.root() / "settings.json", dir.empty() ? data_dir() : dir,
                                      nullptr, settings, std::move(db));
  }
};

TEST_F(CacheStateTest, RetentionSettingPurgesTheOpenCache) {
  auto db = open();
  ASSERT_TRUE(db);
  Message old = make_message(1);
  // Dates far in the past and far in the future keep the result independent of today's date.
  old.created_at = "2000-01-01T00:00:00Z";
  Message recent = make_message(2);
  recent.created_at = "2999-01-01T00:00:00Z";
  ASSERT_TRUE(upsert_messages(*db, {old, recent}));
  auto state = make_state("alice", 0, std::move(db));
  // A retention of 0 deletes nothing, so both rows remain.
  apply_cache_retention(*state);
  EXPECT_EQ(collect_cache_info(*state).count, 2);
  // The setting is changed through the locked settings, and the next apply purges the open cache
  // by it.
  state->settings.lock()->cache_retention_days = 30;
  apply_cache_retention(*state);
  EXPECT_EQ(collect_cache_info(*state).count, 1);
  // Without a cache there is nothing to do.
  state->db.lock()->reset();
  apply_cache_retention(*state);
}

TEST_F(CacheStateTest, CacheInfoOfTheSignedInUser) {
  auto db = open("alice");
  ASSERT_TRUE(db);
  // The negative id counts toward count, but latest_id is the largest id, 42.
  ASSERT_TRUE(upsert_messages(*db, {make_message(7), make_message(42), make_message(-3)}));
  auto state = make_state("alice", 30, std::move(db));
  const CacheInfo info = collect_cache_info(*state);
  EXPECT_EQ(info.count, 3);
  EXPECT_EQ(info.latest_id, 42);
  EXPECT_EQ(info.path, db_file("alice").string());
  // The size uses the same size_in_mb rounding as the record, applied to the file's size.
  EXPECT_EQ(info.size_mb, size_in_mb(fs::file_size(db_file("alice"))));
  EXPECT_EQ(info.retention_days, 30);
}

TEST_F(CacheStateTest, CacheInfoWithoutACache) {
  auto state = make_state("", 7, nullptr);
  // An empty username maps to the guest file. With no cache the record reads zeros and 0.0, and
  // there is no error member.
  EXPECT_EQ(write_cache_info(collect_cache_info(*state)),
            R"({"count":0,"latest_id":0,"path":")" + db_file("").string() +
                R"(","size_mb":0.0,"retention_days":7})");
  // The guest file's size shows even without an open connection.
  fs::create_directories(db_file("").parent_path());
  // 1,572,864 bytes is 1.5 times 1,048,576, which gives 1.5 MB.
  std::ofstream(db_file(""), std::ios::binary) << std::string(1'572'864, 'z');
  EXPECT_EQ(collect_cache_info(*state).size_mb, 1.5);
}

TEST_F(CacheStateTest, CacheInfoPathShowsBytesThatAreNoTextAsReplacements) {
  // The bytes 0xFF and 0xC3 followed by "/" are not valid UTF-8, and each one shows as U+FFFD in
  // the reported path.
  auto state = make_state("bob", 30, nullptr, tmp.root() / "d\xFF\xC3");
  EXPECT_EQ(collect_cache_info(*state).path,
            (tmp.root() / "d\uFFFD\uFFFD" / "cache" / "news_bob.db").string());
}

TEST(CacheInfoRecord, SizeInMegabytesHasOneDecimal) {
  struct Case {
    std::uintmax_t bytes;
    std::string written;
  };
  // The size is bytes divided by 1,048,576, written with one decimal. For example, 52,428 bytes is
  // 0.04999 and writes 0.0, while 52,429 is 0.05 and writes 0.1. Likewise 12,897,485 is 12.30 and
  // writes 12.3. Whole values still show ".0", and quotes in the path are escaped.
  const std::vector<Case> cases = {
      {0, "0.0"},         {52'428, "0.0"},    {52'429, "0.1"},    {1'048'576, "1.0"},
      {1'100'000, "1.0"}, {1'153'434, "1.1"}, {1'572'864, "1.5"}, {12'897'485, "12.3"},
  };
  for (const auto& c : cases) {
    CacheInfo info;
    info.count = 3;
    info.latest_id = 9;
    info.path = "/x/\"q\"/news_guest.db";
    info.size_mb = size_in_mb(c.bytes);
    info.retention_days = 30;
    EXPECT_EQ(write_cache_info(info),
              R"({"count":3,"latest_id":9,"path":"/x/\"q\"/news_guest.db","size_mb":)" + c.written +
                  R"(,"retention_days":30})")
        << c.bytes;
  }
}

TEST(CacheInfoRecord, AnErrorComesLastAndOnlyWhenThereIsOne) {
  CacheInfo info;
  info.path = "/c/news_a.db";
  info.retention_days = 7;
  info.error = "attempt to write a \"readonly\" database";
  // The error member follows retention_days and is present only when error is set. Its quotes are
  // escaped.
  EXPECT_EQ(write_cache_info(info),
            R"({"count":0,"latest_id":0,"path":"/c/news_a.db","size_mb":0.0,"retention_days":7,)"
            R"("error":"attempt to write a \"readonly\" database"})");
}

}  // namespace
}  // namespace velmora

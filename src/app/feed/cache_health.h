#pragma once

// Whether the signed-in user's cache can be used, and telling the main page when it cannot.
// A failure is told once per kind, not once per message: on a full disk the live stream would
// otherwise raise the same toast with every message it fails to store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class App;
struct AppState;
class MessageDb;

// The event the main page hears a cache failure by; its payload is the error text as a JSON
// string.
inline constexpr std::string_view kCacheErrorEvent = "cache:error";

// What is wrong with the cache now; held in AppState behind its own lock.
struct CacheHealth {
  // The signed-in user's cache did not open, so this session stores nothing.
  std::optional<std::string> open_error;
  // Cache errors the main page has not heard yet: an opening that failed, a file set aside.
  std::vector<std::string> untold;
  // Where the notice of a set-aside among them waits on disk; removed once told.
  std::optional<std::filesystem::path> untold_note;
  // The latest store failed; forgotten at the next store that succeeds.
  std::optional<std::string> write_error;
};

// The cache of a session that starts: its connection (none: the session runs without a cache)
// and the health that goes with it.
struct SessionCache {
  std::unique_ptr<MessageDb> db;
  CacheHealth health;

  SessionCache();
  SessionCache(SessionCache&&) noexcept;
  SessionCache& operator=(SessionCache&&) noexcept;
  ~SessionCache();
};

// Opens the cache of `username` (open_message_db) for a session. A cache that cannot be opened
// never keeps the user out: the session then runs without one, said on stderr at once and to
// the main page once it listens; so is a file set aside on the way.
SessionCache open_session_cache(const std::filesystem::path& data_dir, std::string_view username);

// A cache opened or the session ended: every recorded failure belonged to the file before.
void reset_cache_health(AppState& state);

// Sends the recorded cache errors the main page has not heard of yet.
void tell_untold_cache_errors(App& app);

// Records a failed store and tells the main page, unless it was told of a failed store since the
// last one that succeeded.
void report_cache_write_failure(App& app, const std::string& error);

// A store succeeded: the next failure is news again.
void note_cache_write_succeeded(AppState& state);

// The failure the cache has now, the opening's first; none when it works.
std::optional<std::string> current_cache_problem(AppState& state);

}  // namespace velmora

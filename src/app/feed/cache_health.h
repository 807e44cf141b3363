#pragma once

// Whether the signed-in user's cache can be used, and telling the main page when it cannot.
// A failure is told once per kind, not once per message: on a full disk the live stream would
// otherwise raise the same toast with every message it fails to store.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class App;
struct AppState;

// The event the main page hears a cache failure by; its payload is the error text as a JSON
// string.
inline constexpr std::string_view kCacheErrorEvent = "cache:error";

// What is wrong with the cache now; held in AppState behind its own lock.
struct CacheHealth {
  // The signed-in user's cache did not open, so this session stores nothing.
  std::optional<std::string> open_error;
  bool open_told = false;
  // The latest store failed; forgotten at the next store that succeeds.
  std::optional<std::string> write_error;
};

// Records that the cache did not open. Nothing is sent yet: at start-up no page listens. The
// page hears of it from tell_open_failure.
void note_cache_open_failed(AppState& state, std::string error);

// A cache opened or the session ended: every recorded failure belonged to the file before.
void reset_cache_health(AppState& state);

// Sends a recorded opening failure the main page has not heard of yet.
void tell_open_failure(App& app);

// Records a failed store and tells the main page, unless it was told of a failed store since the
// last one that succeeded.
void report_cache_write_failure(App& app, const std::string& error);

// A store succeeded: the next failure is news again.
void note_cache_write_succeeded(AppState& state);

// The failure the cache has now, the opening's first; none when it works.
std::optional<std::string> current_cache_problem(AppState& state);

}  // namespace velmora

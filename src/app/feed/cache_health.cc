/*
 * Keeps per-session cache health in the app state and turns it into cache-error events on the main
 * window. Opening a session's cache records an open failure or a set-aside notice as untold
 * messages. tell_untold_cache_errors later emits and clears them. Write failures are emitted once
 * per failing streak, and the next success clears the streak.
 */
#include "app/feed/cache_health.h"

#include <cstdio>
#include <utility>

#include "app/app.h"
#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "core/json/writer.h"

namespace velmora {

namespace {

void emit_cache_error(App& app, const std::string& error) {
  std::string payload;
  json::write_string(payload, error);
  app.shell().emit(kCacheErrorEvent, payload, "main");
}

}  // namespace

SessionCache::SessionCache() = default;
SessionCache::SessionCache(SessionCache&&) noexcept = default;
SessionCache& SessionCache::operator=(SessionCache&&) noexcept = default;
SessionCache::~SessionCache() = default;

SessionCache open_session_cache(const std::filesystem::path& data_dir, std::string_view username) {
  SessionCache out;
  auto opened = open_message_db(data_dir, username);
  // On an open failure the returned cache holds no database, and the error is logged, kept as
  // open_error and queued to be told.
  if (!opened) {
    std::fprintf(stderr, "[cache] the message cache did not open: %s\n", opened.error().c_str());
    std::fflush(stderr);
    out.health.open_error = opened.error();
    out.health.untold.push_back(std::move(opened.error()));
    return out;
  }
  out.db = std::move(*opened);
  if (auto notice = out.db->take_set_aside_notice()) {
    out.health.untold.push_back(std::move(*notice));
    out.health.untold_note = set_aside_note_path(message_db_path(data_dir, username));
  }
  return out;
}

void reset_cache_health(AppState& state) { *state.cache_health.lock() = CacheHealth{}; }

void tell_untold_cache_errors(App& app) {
  AppState* state = app.state();
  if (state == nullptr) return;
  std::vector<std::string> untold;
  std::optional<std::filesystem::path> note;
  {
    auto health = state->cache_health.lock();
    // The list and the note are taken out under the lock and emitted after it is released, so each
    // queued message is emitted by one caller only.
    untold.swap(health->untold);
    note = std::exchange(health->untold_note, std::nullopt);
  }
  for (const std::string& error : untold) emit_cache_error(app, error);
  if (note) {
    std::error_code ec;
    // The note file is removed only after the notices were emitted, and a failed removal is
    // ignored through the error code.
    std::filesystem::remove(*note, ec);
  }
}

void report_cache_write_failure(App& app, const std::string& error) {
  AppState* state = app.state();
  if (state == nullptr) return;
  {
    auto health = state->cache_health.lock();
    // Only the first failure of a streak is emitted; later ones just replace the stored text.
    // Example: failures A then B emit only A. After note_cache_write_succeeded, a failure C is
    // emitted.
    const bool told = health->write_error.has_value();
    health->write_error = error;
    if (told) return;
  }
  emit_cache_error(app, error);
}

void note_cache_write_succeeded(AppState& state) {
  auto health = state.cache_health.lock();
  health->write_error.reset();
}

std::optional<std::string> current_cache_problem(AppState& state) {
  auto health = state.cache_health.lock();
  // An open failure outranks a write failure.
  return health->open_error ? health->open_error : health->write_error;
}

}  // namespace velmora

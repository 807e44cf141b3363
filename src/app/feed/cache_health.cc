#include "app/feed/cache_health.h"

#include <utility>

#include "app/app.h"
#include "app/app_state.h"
#include "core/json/writer.h"

namespace velmora {

namespace {

void emit_cache_error(App& app, const std::string& error) {
  std::string payload;
  json::write_string(payload, error);
  app.shell().emit(kCacheErrorEvent, payload, "main");
}

}  // namespace

void note_cache_open_failed(AppState& state, std::string error) {
  auto health = state.cache_health.lock();
  health->open_error = std::move(error);
  health->open_told = false;
}

void reset_cache_health(AppState& state) { *state.cache_health.lock() = CacheHealth{}; }

void tell_open_failure(App& app) {
  AppState* state = app.state();
  if (state == nullptr) return;
  std::optional<std::string> untold;
  {
    auto health = state->cache_health.lock();
    if (!health->open_error || health->open_told) return;
    health->open_told = true;
    untold = health->open_error;
  }
  emit_cache_error(app, *untold);
}

void report_cache_write_failure(App& app, const std::string& error) {
  AppState* state = app.state();
  if (state == nullptr) return;
  {
    auto health = state->cache_health.lock();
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
  return health->open_error ? health->open_error : health->write_error;
}

}  // namespace velmora

/*
 * Both updates hold the file mutex across the change and the write, copy the record under the
 * settings lock, keep a damaged settings.json once, then save the copy. They differ in when memory
 * changes and in whether an in-place overwrite is tried after a failed save.
 */
#include "app/settings_store.h"

#include <cstdio>
#include <mutex>

namespace velmora {

namespace {

// A damaged settings.json is kept once, before the first write would replace it.
void keep_damaged_file_once(AppState& state) {
  // Clearing the flag on the first call means only one writer keeps the file, and a failed keep is
  // not retried.
  if (!state.settings_damaged.exchange(false)) return;
  const auto kept = keep_damaged_settings(state.settings_path);
  const std::string bad = damaged_settings_path(state.settings_path).string();
  if (kept) {
    std::fprintf(stderr, "[settings] %s did not load; it is kept as %s\n",
                 state.settings_path.c_str(), bad.c_str());
  } else {
    std::fprintf(stderr, "[settings] %s did not load and could not be kept as %s: %s\n",
                 state.settings_path.c_str(), bad.c_str(), kept.error().c_str());
  }
  std::fflush(stderr);
}

}  // namespace

std::expected<Settings, std::string> update_settings(AppState& state,
                                                     const std::function<void(Settings&)>& change,
                                                     SettingsCommit commit) {
  std::lock_guard file(state.settings_file_mutex);
  Settings next;
  {
    auto settings = state.settings.lock();
    next = *settings;
    change(next);
    // With kBeforeWrite, memory already holds the change even if the save below fails.
    if (commit == SettingsCommit::kBeforeWrite) *settings = next;
  }
  keep_damaged_file_once(state);
  if (auto saved = save_settings(state.settings_path, next); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Every change of the record holds the file mutex, so nothing changed it since the copy.
  if (commit == SettingsCommit::kAfterWrite) *state.settings.lock() = next;
  return next;
}

std::expected<Settings, std::string> update_settings_shrinking(
    AppState& state, const std::function<void(Settings&)>& change) {
  std::lock_guard file(state.settings_file_mutex);
  Settings next;
  {
    auto settings = state.settings.lock();
    // The record in memory changes before any write, so even a failed write leaves it changed.
    change(*settings);
    next = *settings;
  }
  keep_damaged_file_once(state);
  auto saved = save_settings(state.settings_path, next);
  if (saved) return next;
  // This is tried only after the replacing save failed, and its own error is dropped in favour of
  // the save's.
  if (overwrite_settings_in_place(state.settings_path, next)) return next;
  return std::unexpected(std::move(saved.error()));
}

}  // namespace velmora

#pragma once

// Every change of the stored settings goes through `update_settings`: the settings lock is held
// only while the record in memory changes, never while settings.json is written, so a page call
// that merely reads the settings on the UI thread never waits for a disk flush. Writes take
// their own mutex (not a state lock) around the change and the write, so the file always ends
// up with the last record and never goes back to an older one.

#include <expected>
#include <functional>
#include <string>

#include "app/app_state.h"

namespace velmora {

enum class SettingsCommit {
  kBeforeWrite,  // memory changes first; a failed write keeps the change in memory
  kAfterWrite,   // memory changes only once the file was written (sign-in)
};

// Applies `change` to a copy of the stored record and writes settings.json from it; the record
// in memory takes the copy as `commit` says. Before the first write over a settings.json that did
// not load at start-up, that file is kept beside it (settings.json.bad). Answers the record as
// written, or the write's error text. Must not be called while holding a state lock.
std::expected<Settings, std::string> update_settings(
    AppState& state, const std::function<void(Settings&)>& change,
    SettingsCommit commit = SettingsCommit::kBeforeWrite);

// For sign-out: applies `change` in memory at once, then writes settings.json; where the file
// cannot be replaced, the record is written over the file's own bytes (overwrite_settings_in_place;
// a record without its sign-in is shorter). Answers the record, or, when nothing could be
// written, the error text of the whole replacement.
std::expected<Settings, std::string> update_settings_shrinking(
    AppState& state, const std::function<void(Settings&)>& change);

}  // namespace velmora

/*
 * Declares nine registration functions, one per command area; each appends its commands' rows
 * (name, kind, body) to the vector passed in, so one shared table is filled by calling them in
 * turn.
 */
#pragma once

#include <vector>

#include "app/dispatch/dispatcher.h"

namespace velmora {

// Each area adds its rows to the command table.
void register_session_commands(std::vector<CommandSpec>& table);
void register_preference_commands(std::vector<CommandSpec>& table);
void register_window_commands(std::vector<CommandSpec>& table);
void register_share_commands(std::vector<CommandSpec>& table);
void register_account_commands(std::vector<CommandSpec>& table);
void register_cache_commands(std::vector<CommandSpec>& table);
// All six feed rows are tasks, because each waits on the service.
void register_feed_commands(std::vector<CommandSpec>& table);
void register_presence_commands(std::vector<CommandSpec>& table);
void register_stream_commands(std::vector<CommandSpec>& table);

}  // namespace velmora

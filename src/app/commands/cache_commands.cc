// The commands that read and manage the local message cache.
//
// All five run as local tasks: off the UI thread, and never queued behind service requests.
// Purges and clearing rewrite the whole file (VACUUM) while they hold the db lock, so a UI-thread
// body that merely waits for that lock would freeze the windows just as surely as doing the work
// itself; and local_history has no upper bound on its limit.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/commands/commands.h"
#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/settings_store.h"
#include "core/json/writer.h"
#include "core/records/message.h"

namespace velmora {

namespace {

constexpr std::int64_t kMaxRetentionDays = 3650;

CommandResult json_int(std::int64_t v) {
  JsonText t;
  json::write_int(t.text, v);
  return t;
}

CommandResult message_list(const std::vector<Message>& list) {
  return JsonText{write_message(list)};
}

CommandResult local_history(CommandContext& ctx) {
  VELMORA_ARG(channel, ctx.args.opt_i64("channel"));
  VELMORA_ARG(before, ctx.args.opt_i64("before"));
  VELMORA_ARG(limit, ctx.args.opt_u32("limit"));
  VELMORA_STATE(state, ctx);
  auto slot = state->db.lock();
  if (!*slot) return message_list({});
  auto list = query_local_history(**slot, channel, before, limit);
  if (!list) return std::unexpected(std::move(list.error()));
  return message_list(*list);
}

CommandResult cache_info(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return JsonText{write_cache_info(collect_cache_info(*state))};
}

// Clearing is also how the user mends a cache, whatever went wrong with it: the connection is
// closed and the file opened from scratch (a file mended, replaced or removed since is met as it
// is now), then cleared. A file that cannot serve, found so at the opening or by the clearing, is
// set aside and replaced (open_message_db, clear_or_replace_cache); one that cannot be opened
// leaves the session without a cache, and the answer says why.
CommandResult clear_cache(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  std::string username;
  {
    auto settings = state->settings.lock();
    if (settings->token.empty()) return json_int(0);
    username = settings->username;
  }
  SessionCache opened;
  std::expected<std::int64_t, std::string> deleted = 0;
  const MessageDb* mine = nullptr;
  {
    auto slot = state->db.lock();
    // Someone else signed in since the settings were read: their cache stands.
    if (*slot && !is_cache_of(**slot, state->data_dir, username)) return json_int(0);
    slot->reset();  // closed before its file is opened again, or set aside
    opened = open_session_cache(state->data_dir, username);
    if (opened.db) {
      deleted = clear_or_replace_cache(opened.db);
      if (opened.db) {
        if (auto notice = opened.db->take_set_aside_notice()) {
          opened.health.untold.push_back(std::move(*notice));
          opened.health.untold_note =
              set_aside_note_path(message_db_path(state->data_dir, username));
        }
      } else {
        // A damaged file that could not be replaced leaves the session without a cache.
        opened.health.open_error = deleted.error();
      }
    }
    mine = opened.db.get();
    *slot = std::move(opened.db);
  }
  // Outside the cache lock: a sign-out or a sign-in as someone else meanwhile makes the cache
  // not this session's.
  bool same_session = false;
  {
    auto settings = state->settings.lock();
    same_session = !settings->token.empty() && settings->username == username;
  }
  if (!same_session) {
    auto slot = state->db.lock();
    if (mine != nullptr && slot->get() == mine) slot->reset();
    return json_int(0);
  }
  if (mine == nullptr) {
    // No cache for the session; the page shows this answer's error itself.
    CacheHealth health;
    health.open_error = opened.health.open_error;
    *state->cache_health.lock() = std::move(health);
    return std::unexpected(opened.health.open_error.value_or(std::string()));
  }
  // What went wrong before belonged to the file as it was.
  *state->cache_health.lock() = std::move(opened.health);
  tell_untold_cache_errors(ctx.app);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return json_int(*deleted);
}

CommandResult set_cache_retention(CommandContext& ctx) {
  VELMORA_ARG(days, ctx.args.i64("days"));
  VELMORA_STATE(state, ctx);
  const std::int64_t clamped = std::clamp<std::int64_t>(days, 0, kMaxRetentionDays);
  // A failed write keeps the new value in memory but purges nothing.
  auto saved = update_settings(*state, [&](Settings& s) { s.cache_retention_days = clamped; });
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Takes the settings lock and then the db lock itself, one after the other.
  apply_cache_retention(*state);
  return JsonText{write_cache_info(collect_cache_info(*state))};
}

CommandResult messages_by_ids(CommandContext& ctx) {
  VELMORA_ARG(ids, ctx.args.i64_array("ids"));
  VELMORA_STATE(state, ctx);
  std::vector<Message> found;
  auto slot = state->db.lock();
  if (!*slot) return message_list({});
  for (const std::int64_t id : ids) {
    // A missing row and an unreadable one are both left out without a trace.
    auto message = load_cached_message(**slot, id);
    if (message && *message) found.push_back(std::move(**message));
  }
  return message_list(found);
}

}  // namespace

void register_cache_commands(std::vector<CommandSpec>& t) {
  t.push_back({"set_cache_retention", CommandKind::kLocalTask, set_cache_retention});
  t.push_back({"messages_by_ids", CommandKind::kLocalTask, messages_by_ids});
  t.push_back({"local_history", CommandKind::kLocalTask, local_history});
  t.push_back({"cache_info", CommandKind::kLocalTask, cache_info});
  t.push_back({"clear_cache", CommandKind::kLocalTask, clear_cache});
}

}  // namespace velmora

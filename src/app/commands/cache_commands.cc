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

// A session that runs without its cache tries to open it again, as at sign-in; the file opened
// is cleared like any other. Answers the rows deleted, or the opening's error.
CommandResult reopen_and_clear(App& app, AppState& state) {
  std::string username;
  {
    auto settings = state.settings.lock();
    if (settings->token.empty()) return json_int(0);
    username = settings->username;
  }
  SessionCache opened = open_session_cache(state.data_dir, username);
  if (!opened.db) {
    // Told once already; the page shows this answer's error itself.
    state.cache_health.lock()->open_error = opened.health.open_error;
    return std::unexpected(opened.health.open_error.value_or(std::string()));
  }
  auto deleted = clear_cached_messages(*opened.db);
  const MessageDb* mine = opened.db.get();
  {
    auto slot = state.db.lock();
    // A sign-in may have put a cache in place meanwhile; it stands.
    if (*slot) return json_int(0);
    *slot = std::move(opened.db);
  }
  // A sign-out or a sign-in as someone else meanwhile: the cache is not this session's.
  bool same_session = false;
  {
    auto settings = state.settings.lock();
    same_session = !settings->token.empty() && settings->username == username;
  }
  if (!same_session) {
    auto slot = state.db.lock();
    if (slot->get() == mine) slot->reset();
    return json_int(0);
  }
  *state.cache_health.lock() = std::move(opened.health);
  tell_untold_cache_errors(app);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return json_int(*deleted);
}

// Clearing is also how the user mends a cache: one found damaged while the program ran is set
// aside and replaced by a new one (clear_or_replace_cache), and one that did not open is tried
// again.
CommandResult clear_cache(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  std::expected<std::int64_t, std::string> deleted;
  bool lost = false;
  std::optional<std::string> set_aside;
  bool no_cache = false;
  {
    auto slot = state->db.lock();
    no_cache = !*slot;
    if (!no_cache) {
      deleted = clear_or_replace_cache(*slot);
      lost = !*slot;
      if (*slot) set_aside = (*slot)->take_set_aside_notice();
    }
  }
  // Outside the cache lock: the retry takes the settings lock.
  if (no_cache) return reopen_and_clear(ctx.app, *state);
  if (set_aside) {
    note_cache_set_aside(*state, std::move(*set_aside));
    tell_untold_cache_errors(ctx.app);
  }
  if (deleted) {
    note_cache_write_succeeded(*state);
    return json_int(*deleted);
  }
  // A damaged file that could not be replaced leaves the session without a cache.
  if (lost) note_cache_open_failed(*state, deleted.error());
  return std::unexpected(std::move(deleted.error()));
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

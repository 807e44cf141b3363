#include "app/commands/commands.h"
#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/session.h"
#include "app/settings_store.h"

namespace velmora {

namespace {

CommandResult session_answer(const Settings& settings) {
  return JsonText{write_session_view(session_view(settings))};
}

CommandResult get_session(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  auto settings = state->settings.lock();
  return session_answer(*settings);
}

CommandResult set_server(CommandContext& ctx) {
  VELMORA_ARG(server, ctx.args.string("server"));
  VELMORA_STATE(state, ctx);
  auto saved = update_settings(*state,
                               [&](Settings& s) { s.server_url = normalize_server_url(server); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return session_answer(*saved);
}

CommandResult logout(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  // All or nothing: the cleared session goes to the file first, and only once it is there does
  // memory sign out. A failed write answers its error with everything still signed in (memory,
  // cache, stream, requests), so the next start never finds a session the user thinks is gone.
  auto saved = update_settings(
      *state,
      [](Settings& s) {
        s.token.clear();
        s.username.clear();
        s.display_name.reset();
        s.avatar_url.reset();
        s.role.clear();
      },
      SettingsCommit::kAfterWrite);
  if (!saved) return std::unexpected(std::move(saved.error()));
  abort_stream_task(*state);
  state->db.lock()->reset();
  reset_cache_health(*state);
  // The session's requests still in flight end now instead of holding workers; a request that
  // read the token before it was cleared is on record by now or aborts itself (service.cc). A
  // stream start that read the session may have stored a task meanwhile.
  abort_session_requests(*state, std::nullopt);
  abort_stream_task(*state);
  return session_answer(*saved);
}

CommandResult quit_app(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  state->quitting.exchange(true);
  ctx.app.shell().exit(0);
  return json_null();
}

CommandResult bubble_toast_payload(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  const std::optional<BubbleToastPayload> payload = state->toast_payload.copy();
  if (!payload) return json_null();
  return JsonText{write_bubble_toast_payload(*payload)};
}

}  // namespace

std::string write_bubble_toast_payload(const BubbleToastPayload& payload) {
  std::string out = json::to_json(payload);
  if (payload.count > 1) {
    out.pop_back();  // the closing brace
    out += ",\"count\":" + std::to_string(payload.count) + "}";
  }
  return out;
}

void register_session_commands(std::vector<CommandSpec>& t) {
  t.push_back({"get_session", CommandKind::kDirect, get_session});
  // Off the UI thread: writing settings.json flushes it to disk.
  t.push_back({"set_server", CommandKind::kSettings, set_server});
  // A local task: closing the cache waits for any compaction that holds it, never on the UI
  // thread, and sign-out never queues behind requests waiting on the network.
  t.push_back({"logout", CommandKind::kLocalTask, logout});
  t.push_back({"quit_app", CommandKind::kDirect, quit_app});
  t.push_back({"bubble_toast_payload", CommandKind::kDirect, bubble_toast_payload});
}

}  // namespace velmora

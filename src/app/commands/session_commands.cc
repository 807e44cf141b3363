#include "app/commands/commands.h"
#include "app/feed/message_db.h"
#include "app/session.h"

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
  auto settings = state->settings.lock();
  settings->server_url = normalize_server_url(server);
  if (auto saved = save_settings(state->settings_path, *settings); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return session_answer(*settings);
}

CommandResult logout(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  abort_stream_task(*state);
  state->db.lock()->reset();
  CommandResult answer;
  {
    auto settings = state->settings.lock();
    settings->token.clear();
    settings->username.clear();
    settings->display_name.reset();
    settings->avatar_url.reset();
    settings->role.clear();
    auto saved = save_settings(state->settings_path, *settings);
    answer = saved ? session_answer(*settings) : std::unexpected(std::move(saved.error()));
  }
  // A start that read the session before it was cleared may have stored a task meanwhile.
  abort_stream_task(*state);
  return answer;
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
  return json::to_json(payload);
}

void register_session_commands(std::vector<CommandSpec>& t) {
  t.push_back({"get_session", CommandKind::kInline, get_session});
  t.push_back({"set_server", CommandKind::kInline, set_server});
  // A task: closing the cache waits for any compaction that holds it, never on the UI thread.
  t.push_back({"logout", CommandKind::kTask, logout});
  t.push_back({"quit_app", CommandKind::kInline, quit_app});
  t.push_back({"bubble_toast_payload", CommandKind::kInline, bubble_toast_payload});
}

}  // namespace velmora

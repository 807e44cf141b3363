#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "app/commands/commands.h"
#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/session.h"
#include "app/settings_store.h"
#include "core/text/utf8.h"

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

// The user's words for why settings.json could not be written, from the "(os error N)" the
// file-system text ends with.
std::string_view write_failure_reason(std::string_view error) {
  const std::string_view mark = "(os error ";
  const auto at = error.rfind(mark);
  int code = 0;
  if (at != std::string_view::npos) {
    const std::string_view digits = error.substr(at + mark.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
  }
  switch (code) {
    case ENOSPC:
    case EDQUOT: return "磁盘空间已满";
    case EROFS: return "所在的文件系统只读";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EISDIR: return "该位置不是文件";
    default: return "无法写入";
  }
}

// Said when the session has ended but its stored sign-in could not be removed.
std::string sign_in_kept_text(const std::filesystem::path& settings_path,
                              const std::string& error) {
  std::string text = "已退出登录，但无法删除保存在 ";
  text += text::to_valid_utf8(settings_path.native());
  text += " 中的登录信息（";
  text += write_failure_reason(error);
  text += "），下次启动时会再次自动登录。请腾出磁盘空间或让该文件夹可以写入后再退出登录一次，"
          "或手动删除该文件。";
  return text;
}

CommandResult logout(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  // The session ends at once, whatever the disk allows: the stream stops, the token is no longer
  // used and the cache closes. Then the stored sign-in is removed wherever anything can be
  // written; where nothing can, the answer says so (the page is signed out either way).
  abort_stream_task(*state);
  auto saved = update_settings_shrinking(*state, [](Settings& s) {
    s.token.clear();
    s.username.clear();
    s.display_name.reset();
    s.avatar_url.reset();
    s.role.clear();
  });
  // Writes still waiting for another process's lock come back with this user's next sign-in.
  std::unique_ptr<MessageDb> closing = std::move(*state->db.lock());
  close_message_db(*state, std::move(closing));
  reset_cache_health(*state);
  // The session's requests still in flight end now instead of holding workers; a request that
  // read the token before it was cleared is on record by now or aborts itself (service.cc). A
  // stream start that read the session may have stored a task meanwhile.
  abort_session_requests(*state, std::nullopt);
  abort_stream_task(*state);
  if (!saved) return std::unexpected(sign_in_kept_text(state->settings_path, saved.error()));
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

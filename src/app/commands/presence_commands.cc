// The bubble, toast and tray commands.

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <string>

#include "app/commands/commands.h"
#include "app/main_window.h"
#include "app/presence/bubble.h"
#include "app/presence/toast.h"
#include "app/presence/tray.h"
#include "core/identity.h"
#include "core/text/utf8.h"

namespace velmora {

namespace {

constexpr const char* kNoBubbleWindow = "悬浮球窗口不存在";

// The first character of `s` (which is not empty), upper-cased with the full, locale-free
// mapping: one character may become up to three ("ß" gives "SS").
std::string upper_initial(std::string_view s) {
  const std::size_t length = text::utf8_sequence_length(s);
  if (length == 0) return text::to_valid_utf8(s.substr(0, 1));
  const std::string_view first = s.substr(0, length);
  std::array<UChar, 4> source{};
  std::array<UChar, 16> upper{};
  std::array<char, 64> out{};
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t source_length = 0;
  u_strFromUTF8(source.data(), static_cast<std::int32_t>(source.size()), &source_length,
                first.data(), static_cast<std::int32_t>(first.size()), &status);
  const std::int32_t upper_length = u_strToUpper(upper.data(),
                                                 static_cast<std::int32_t>(upper.size()),
                                                 source.data(), source_length, "", &status);
  std::int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, upper.data(),
              upper_length, &status);
  if (U_FAILURE(status)) return std::string(first);
  return std::string(out.data(), static_cast<std::size_t>(out_length));
}

CommandResult bubble_profile(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  BubbleProfile profile;
  {
    auto settings = state->settings.lock();
    const auto& display = settings->display_name;
    profile.name = display && !text::trim_unicode(*display).empty() ? *display : settings->username;
    profile.avatar_url = settings->avatar_url;
    profile.server_url = settings->server_url;
  }
  profile.initial = profile.name.empty() ? std::string(kProductName, 1)
                                         : upper_initial(profile.name);
  return JsonText{json::to_json(profile)};
}

CommandResult bubble_badge(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return JsonText{std::to_string(state->badge_count.load())};
}

CommandResult set_bubble_badge(CommandContext& ctx) {
  VELMORA_ARG(count, ctx.args.u32("count"));
  VELMORA_STATE(state, ctx);
  state->badge_count.exchange(count);
  // Kept in the state as well, so a bubble created later starts from the count.
  ctx.app.shell().emit("bubble:badge", std::to_string(count), "bubble");
  return json_null();
}

CommandResult show_bubble_menu(CommandContext& ctx) {
  VELMORA_ARG(muted, ctx.args.boolean("muted"));
  Shell& shell = ctx.app.shell();
  if (!shell.has_window("bubble")) return std::unexpected(std::string(kNoBubbleWindow));
  if (auto shown = shell.popup_menu("bubble", bubble_menu(muted)); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  return json_null();
}

CommandResult show_bubble_toast(CommandContext& ctx) {
  VELMORA_ARG(id, ctx.args.i64("id"));
  VELMORA_ARG(title, ctx.args.string("title"));
  VELMORA_ARG(channel, ctx.args.opt_string("channel"));
  VELMORA_ARG(urgent, ctx.args.opt_bool("urgent"));
  VELMORA_ARG(count, ctx.args.opt_u32("count"));
  VELMORA_STATE(state, ctx);
  App& app = ctx.app;
  Shell& shell = app.shell();

  // A toast belongs beside a visible bubble; without one the page notifies the system instead.
  if (!shell.has_window("bubble")) return json_bool(false);
  const auto visible = shell.is_visible("bubble");
  if (!visible || !*visible) return json_bool(false);

  const BubbleToastPayload payload{.id = id,
                                   .title = std::move(title),
                                   .channel = channel.value_or(""),
                                   .urgent = urgent.value_or(false),
                                   .count = std::max<std::uint32_t>(count.value_or(1), 1)};
  *state->toast_payload.lock() = payload;

  if (auto made = ensure_toast_window(app); !made) return std::unexpected(std::move(made.error()));
  // A toast already on screen (more messages of a burst) takes the new texts where it is: it is
  // neither placed nor shown again, only kept up for its time from now.
  const auto toast_shown = shell.is_visible("bubble-toast");
  const bool in_place = toast_shown && *toast_shown;
  if (!in_place) place_toast(app);
  shell.emit("bubble:toast", write_bubble_toast_payload(payload));
  // The page falls back to a system notification on false, so a toast that did not come up
  // must not count as shown; nor does it get a timer.
  if (!in_place && !shell.show("bubble-toast")) return json_bool(false);

  start_toast_hide_timer(app, state->toast_seq.fetch_add(1) + 1);
  return json_bool(true);
}

CommandResult open_bubble_toast(CommandContext& ctx) {
  VELMORA_ARG(id, ctx.args.i64("id"));
  VELMORA_STATE(state, ctx);
  // Moving the counter on disarms every pending hide timer.
  state->toast_seq.fetch_add(1);
  hide_bubble_toast(ctx.app);
  reveal_main_window(ctx.app);
  ctx.app.shell().emit("app:open-message", std::to_string(id));
  return json_null();
}

CommandResult sync_menu_state(CommandContext& ctx) {
  VELMORA_ARG(bubble, ctx.args.boolean("bubble"));
  VELMORA_ARG(notify, ctx.args.boolean("notify"));
  VELMORA_ARG(muted, ctx.args.boolean("muted"));
  VELMORA_STATE(state, ctx);
  if (auto synced = sync_tray_check_items(ctx.app, bubble, notify, muted); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  return json_null();
}

}  // namespace

void register_presence_commands(std::vector<CommandSpec>& t) {
  t.push_back({"sync_menu_state", CommandKind::kDirect, sync_menu_state});
  t.push_back({"bubble_profile", CommandKind::kDirect, bubble_profile});
  t.push_back({"bubble_badge", CommandKind::kDirect, bubble_badge});
  t.push_back({"set_bubble_badge", CommandKind::kDirect, set_bubble_badge});
  t.push_back({"show_bubble_menu", CommandKind::kDirect, show_bubble_menu});
  t.push_back({"open_bubble_toast", CommandKind::kDirect, open_bubble_toast});
  t.push_back({"show_bubble_toast", CommandKind::kLocalTask, show_bubble_toast});
}

}  // namespace velmora

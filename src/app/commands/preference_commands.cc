#include <functional>
#include <unordered_set>

#include "app/commands/commands.h"
#include "app/presence/bubble.h"
#include "app/session.h"
#include "app/settings_store.h"

namespace velmora {

namespace {

CommandResult preferences_answer(AppState& state) {
  return JsonText{write_preferences(preferences_snapshot(state))};
}

// The setters' shared steps: change the record, rewrite settings.json and answer the
// preferences. A failed write keeps the change in memory and answers the write's error text;
// `after_write` runs only after a write that succeeded, before the answer is taken.
CommandResult save_preferences(AppState& state, const std::function<void(Settings&)>& change,
                               const std::function<void()>& after_write = {}) {
  auto saved = update_settings(state, change);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (after_write) after_write();
  return preferences_answer(state);
}

CommandResult get_preferences(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return preferences_answer(*state);
}

CommandResult set_theme(CommandContext& ctx) {
  VELMORA_ARG(theme, ctx.args.string("theme"));
  VELMORA_STATE(state, ctx);
  return save_preferences(*state, [&](Settings& s) { s.theme = normalize_theme(theme); });
}

CommandResult set_sound_choice(CommandContext& ctx) {
  VELMORA_ARG(choice, ctx.args.string("choice"));
  VELMORA_STATE(state, ctx);
  return save_preferences(*state,
                          [&](Settings& s) { s.sound_choice = normalize_sound_choice(choice); });
}

CommandResult set_custom_color(CommandContext& ctx) {
  VELMORA_ARG(color, ctx.args.string("color"));
  VELMORA_STATE(state, ctx);
  return save_preferences(*state, [&](Settings& s) {
    s.custom_color = normalize_custom_color(color);
    s.theme = "custom";
  });
}

CommandResult set_channel_order(CommandContext& ctx) {
  VELMORA_ARG(order, ctx.args.i64_array("order"));
  VELMORA_STATE(state, ctx);
  std::vector<std::int64_t> unique;
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : order) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return save_preferences(*state, [&](Settings& s) { s.channel_order = std::move(unique); });
}

CommandResult set_bubble_enabled(CommandContext& ctx) {
  VELMORA_ARG(enabled, ctx.args.boolean("enabled"));
  VELMORA_STATE(state, ctx);
  return save_preferences(
      *state, [&](Settings& s) { s.bubble_enabled = enabled; },
      [&] {
        if (enabled) show_bubble_window(ctx.app);
        else hide_bubble_windows(ctx.app);
      });
}

}  // namespace

void register_preference_commands(std::vector<CommandSpec>& t) {
  // The setters write settings.json (a disk flush): off the UI thread, in call order, each
  // answered once its write is done.
  t.push_back({"set_theme", CommandKind::kSettings, set_theme});
  t.push_back({"set_channel_order", CommandKind::kSettings, set_channel_order});
  t.push_back({"get_preferences", CommandKind::kDirect, get_preferences});
  t.push_back({"set_sound_choice", CommandKind::kSettings, set_sound_choice});
  t.push_back({"set_custom_color", CommandKind::kSettings, set_custom_color});
  t.push_back({"set_bubble_enabled", CommandKind::kSettings, set_bubble_enabled});
}

}  // namespace velmora

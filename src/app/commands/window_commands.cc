/*
 * Commands that shape and query the main window through the shell: revealing it after the splash,
 * reporting whether it is active, switching between a large resizable workspace layout and a small
 * fixed undecorated one, and pinning it on top for the update modal. Except finish_splash, each
 * answers null or false when no window named main exists.
 */
#include "app/commands/commands.h"
#include "app/main_window.h"

namespace velmora {

namespace {

CommandResult finish_splash(CommandContext& ctx) {
  reveal_main_window(ctx.app);
  return json_null();
}

// Answers true only when main is shown and either the state's main_focused flag is set or the
// shell reports it focused. A failed visibility or focus query counts as false.
CommandResult main_window_active(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  Shell& shell = ctx.app.shell();
  if (!shell.has_window("main")) return json_bool(false);
  const auto visible = shell.is_visible("main");
  if (!visible || !*visible) return json_bool(false);
  if (state->main_focused.load()) return json_bool(true);
  const auto focused = shell.is_focused("main");
  return json_bool(focused && *focused);
}

CommandResult enter_workspace(CommandContext& ctx) {
  Shell& shell = ctx.app.shell();
  // The size and decoration results are discarded, so one refused step does not stop the rest, and
  // the call still answers null.
  if (!shell.has_window("main")) return json_null();
  (void)shell.set_min_size("main", 1000, 640);
  (void)shell.set_resizable("main", true);
  (void)shell.set_decorations("main", true);
  (void)shell.set_size("main", 1280, 840);
  (void)shell.center("main");
  // Under the splash (a stored sign-in at start) the window stays hidden until the splash hands
  // over; a focus request would map it beside the splash.
  const auto visible = shell.is_visible("main");
  if (visible && *visible) (void)shell.set_focus("main");
  return json_null();
}

CommandResult leave_workspace(CommandContext& ctx) {
  Shell& shell = ctx.app.shell();
  if (!shell.has_window("main")) return json_null();
  (void)shell.set_resizable("main", false);
  (void)shell.set_decorations("main", false);
  (void)shell.set_min_size("main", 420, 620);
  (void)shell.set_size("main", 420, 680);
  (void)shell.center("main");
  return json_null();
}

CommandResult set_update_modal(CommandContext& ctx) {
  VELMORA_ARG(enabled, ctx.args.boolean("enabled"));
  Shell& shell = ctx.app.shell();
  if (!shell.has_window("main")) return json_null();
  // Pinning is always applied or removed. When enabling, a minimized or hidden window is brought
  // back before focus is requested. A failure to pin or to focus is answered; disabling only
  // unpins.
  if (auto r = shell.set_always_on_top("main", enabled); !r) return std::unexpected(r.error());
  if (enabled) {
    (void)shell.unminimize("main");
    (void)shell.show("main");
    if (auto r = shell.set_focus("main"); !r) return std::unexpected(r.error());
  }
  return json_null();
}

}  // namespace

void register_window_commands(std::vector<CommandSpec>& t) {
  t.push_back({"finish_splash", CommandKind::kDirect, finish_splash});
  // show_main_window is a second name for the same body.
  t.push_back({"show_main_window", CommandKind::kDirect, finish_splash});
  t.push_back({"main_window_active", CommandKind::kDirect, main_window_active});
  t.push_back({"enter_workspace", CommandKind::kDirect, enter_workspace});
  t.push_back({"leave_workspace", CommandKind::kDirect, leave_workspace});
  t.push_back({"set_update_modal", CommandKind::kLocalTask, set_update_modal});
}

}  // namespace velmora

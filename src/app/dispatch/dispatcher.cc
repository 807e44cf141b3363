#include "app/dispatch/dispatcher.h"

#include <atomic>
#include <unordered_map>

#include "app/commands/commands.h"
#include "core/json/writer.h"

namespace velmora {

CommandResult json_string(std::string_view s) {
  JsonText t;
  json::write_string(t.text, s);
  return t;
}

struct Responder::State {
  std::function<void(CommandResult)> fn;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(CommandResult)> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

void Responder::operator()(CommandResult result) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->fn) state_->fn(std::move(result));
}

std::string missing_state_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> t;
    register_session_commands(t);
    register_preference_commands(t);
    register_window_commands(t);
    register_share_commands(t);
    register_account_commands(t);
    register_cache_commands(t);
    register_feed_commands(t);
    register_presence_commands(t);
    register_stream_commands(t);
    return t;
  }();
  return table;
}

namespace {

const CommandSpec* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
    return m;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

bool dispatch_command(App& app, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->kind != CommandKind::kTask) {
    const Args args(spec->name, call.args);
    CommandContext ctx{app, spec->name, args, call.window, nullptr};
    call.respond(spec->body(ctx));
    return true;
  }
  // The handle is dropped at once: nothing waits for a command task or aborts it.
  app.runtime().spawn([&app, spec, call = std::move(call)](TaskContext& task) {
    const Args args(spec->name, call.args);
    CommandContext ctx{app, spec->name, args, call.window, &task};
    call.respond(spec->body(ctx));
  });
  return true;
}

void handle_page_call(App& app, CommandCall call) {
  Responder respond = call.respond;
  const std::string name = call.name;
  if (!dispatch_command(app, std::move(call))) {
    respond(std::unexpected("Command " + name + " not found"));
  }
}

}  // namespace velmora

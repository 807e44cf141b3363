#include "app/dispatch/dispatcher.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "app/commands/commands.h"
#include "app/session.h"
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

std::string command_failure_text(std::string_view command, std::string_view what) {
  return "command `" + std::string(command) + "` failed: " + std::string(what);
}

namespace {

void log_failure(std::string_view text) {
  std::string line = "[command] ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Runs the body and answers the call. An exception (memory ran out, a library threw) becomes the
// call's error answer, so no page promise is left pending and nothing unwinds into the caller's
// frames (a GTK callback, a worker). A poisoned state lock stays fatal: the lock that saw the
// exception leave is poisoned and the next taker ends the process.
void answer_call(App& app, const CommandSpec& spec, CommandCall& call, TaskContext* task) {
  CommandResult result;
  try {
    const Args args(spec.name, call.args, std::move(call.byte_arrays));
    CommandContext ctx{app, spec.name, args, call.window, task};
    result = spec.body(ctx);
  } catch (const std::exception& e) {
    result = std::unexpected(command_failure_text(spec.name, e.what()));
    log_failure(result.error());
  } catch (...) {
    result = std::unexpected(command_failure_text(spec.name, "unknown exception"));
    log_failure(result.error());
  }
  call.respond(std::move(result));
}

// The user signed in when a call is made, or empty when nobody is (or there is no state yet).
std::string signed_in_user(App& app) {
  AppState* state = app.state();
  if (state == nullptr) return {};
  auto settings = state->settings.lock();
  return settings->token.empty() ? std::string() : settings->username;
}

}  // namespace

void run_command(App& app, const CommandSpec& spec, CommandCall call) {
  switch (spec.kind) {
    case CommandKind::kDirect: answer_call(app, spec, call, nullptr); return;
    case CommandKind::kTask:
    case CommandKind::kLocalTask:
    case CommandKind::kSettings: break;
  }
  Responder respond = call.respond;
  // The handle is dropped at once: a command task is aborted only through the session's
  // request registry (sign-out and sign-in) or when the runtime stops.
  // A task call that waited for a worker belongs to the session it was made in: should another
  // user have signed in meanwhile, it ends as that session's requests did, without running as
  // them. Settings are the device's, not a session's.
  std::string caller = spec.kind == CommandKind::kSettings ? std::string() : signed_in_user(app);
  auto body = [&app, &spec, call = std::move(call),
               caller = std::move(caller)](TaskContext& task) mutable {
    if (!caller.empty() && signed_in_user(app) != caller) {
      call.respond(std::unexpected(std::string(kNotSignedInText)));
      return;
    }
    answer_call(app, spec, call, &task);
  };
  try {
    if (spec.kind == CommandKind::kSettings) {
      app.settings_queue().post(std::move(body));
    } else {
      // Calls of one command form a group: a command whose requests hang holds a few workers,
      // and the others still get theirs.
      app.runtime().spawn(std::move(body),
                          spec.kind == CommandKind::kLocalTask ? TaskLane::kLocal
                                                               : TaskLane::kShared,
                          std::string(spec.name));
    }
  } catch (const std::exception& e) {
    // No worker could be started: answer rather than leave the call pending.
    respond(std::unexpected(command_failure_text(spec.name, e.what())));
    log_failure(command_failure_text(spec.name, e.what()));
  }
}

bool dispatch_command(App& app, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  run_command(app, *spec, std::move(call));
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

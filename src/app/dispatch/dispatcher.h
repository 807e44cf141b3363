#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/dispatch/args.h"

namespace velmora {

// A command's JSON answer as text, so that records keep their member order.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// A JSON answer, or the error text the page shows unchanged.
using CommandResult = std::expected<JsonText, std::string>;

inline CommandResult json_null() { return JsonText{"null"}; }
inline CommandResult json_bool(bool b) { return JsonText{b ? "true" : "false"}; }
CommandResult json_string(std::string_view s);

// Answers one call exactly once; later answers are dropped.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(CommandResult)> fn);
  void operator()(CommandResult result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One page call: command name, the JSON text of its arguments object, the calling window.
struct CommandCall {
  std::string name;
  std::string args = "{}";
  std::string window = "main";
  Responder respond;
  // Byte arrays of `args` read ahead, which stand there as "[]" (see Args).
  ByteArrays byte_arrays;
};

// What a command body gets: the application, its arguments, the calling window, and for task
// bodies the task's own context (null for bodies that run in the dispatcher's call).
struct CommandContext {
  App& app;
  std::string_view name;
  const Args& args;
  std::string_view window;
  TaskContext* task = nullptr;
};

using CommandBody = CommandResult (*)(CommandContext& ctx);

enum class CommandKind {
  kDirect,     // answered in the dispatcher's own call (in the program, on the UI thread)
  kTask,       // moved into a task on the shared lane (service work); answered when it ends
  kLocalTask,  // a task on the local lane: never queues behind requests waiting on the network
  kSettings,   // changes settings.json: on the local lane, one at a time, in call order
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandBody body;
};

// Every command of the application, in one table.
const std::vector<CommandSpec>& command_table();

// Routes one page call by its exact name. Answers false, leaving the call unanswered, when the
// name is no command. A body that throws is answered with `command_failure_text` (and logged)
// whatever its kind; a broken state invariant still ends the process.
bool dispatch_command(App& app, CommandCall call);

// Runs one call with the command `spec` as its kind says; what dispatch_command does once it
// found the command.
void run_command(App& app, const CommandSpec& spec, CommandCall call);

// The answer of a call whose body threw `what`.
std::string command_failure_text(std::string_view command, std::string_view what);

// What the shell does with a page call: dispatch it, or answer "Command NAME not found".
void handle_page_call(App& app, CommandCall call);

// The answer of a command that runs before set-up registered the state (App::manage).
std::string missing_state_text(std::string_view command);

}  // namespace velmora

// Reads one argument in a command body, returning the invalid-args text on failure.
#define VELMORA_ARG(var, expr)                                            \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// Looks up the registered application state in a command body.
#define VELMORA_STATE(var, ctx)      \
  AppState* var = (ctx).app.state(); \
  if (var == nullptr) return std::unexpected(::velmora::missing_state_text((ctx).name))

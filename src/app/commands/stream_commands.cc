// The live-stream commands: start_stream and stop_stream.

#include <algorithm>
#include <cstdint>

#include "app/commands/commands.h"
#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app/service.h"
#include "app/session.h"
#include "core/records/message.h"

namespace velmora {

namespace {

// The newest cached id; 0 without a cache, for an empty one and on any failure.
std::int64_t newest_cached_id(AppState& state) {
  auto db = state.db.lock();
  if (!*db) return 0;
  auto statement = (*db)->connection().prepare("SELECT MAX(id) FROM messages");
  if (!statement) return 0;
  auto row = statement->step();
  if (!row || !*row) return 0;
  // NULL (an empty table) or a non-integer fails the strict reader and gives 0.
  return statement->column_int64(0).value_or(0);
}

// The newest id the service knows, asked for with a one-message history request; 0 on any
// failure. Nothing of the answer is kept.
std::int64_t newest_service_id(AppState& state, const AuthPair& auth, const CommandContext& ctx) {
  auto response = send_to_service(
      state, service_request("GET", auth.server_url, "/api/messages?limit=1", auth.token), ctx);
  if (!response || !is_success(*response) || response->body_error) return 0;
  const auto list = read_message_list(response->body);
  if (!list || list->empty()) return 0;
  // Every element counts: the service's order is not relied on.
  return std::ranges::max(*list, {}, &Message::id).id;
}

CommandResult start_stream(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());

  std::int64_t last_id = newest_cached_id(*state);
  if (last_id <= 0) last_id = newest_service_id(*state, *auth, ctx);

  // The slot stays locked from taking the old handle out to storing the new one, so that no
  // other start, stop or sign-in can slip in between and leave a task nobody can reach.
  App& app = ctx.app;
  auto slot = state->stream_task.lock();
  if (*slot) (*slot)->abort();
  slot->reset();
  *slot = app.runtime().spawn(
      [&app, server_url = auth->server_url, token = auth->token, last_id](TaskContext& task) {
        run_news_stream(app, server_url, token, last_id, task);
      });
  return json_null();
}

CommandResult stop_stream(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  abort_stream_task(*state);
  return json_null();
}

}  // namespace

void register_stream_commands(std::vector<CommandSpec>& t) {
  t.push_back({"start_stream", CommandKind::kTask, start_stream});
  t.push_back({"stop_stream", CommandKind::kDirect, stop_stream});
}

}  // namespace velmora

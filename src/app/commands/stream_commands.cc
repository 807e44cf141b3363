// The live-stream commands: start_stream and stop_stream.

#include <algorithm>
#include <cstdint>
#include <future>
#include <utility>

#include "app/commands/commands.h"
#include "app/feed/cache_health.h"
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
  return newest_cached_id(**db).value_or(0);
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

bool same_session(const AuthPair& a, const AuthPair& b) {
  return a.server_url == b.server_url && a.token == b.token && a.username == b.username;
}

CommandResult start_stream(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  App& app = ctx.app;
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  // A session whose cache did not open shows live messages it cannot keep, and one whose old
  // file was set aside starts empty: say so, now that the page listens.
  tell_untold_cache_errors(app);

  // A sign-in or sign-out aborts the task in the slot before it swaps the cache and only then
  // changes the session, so a start that read the session before that change can store its task
  // after the abort. Each round therefore stores its task held at a gate, reads the session
  // again and opens the gate only when it is unchanged; otherwise the held task is aborted
  // before it could connect or emit, and the start follows the new session.
  for (;;) {
    std::int64_t last_id = newest_cached_id(*state);
    if (last_id <= 0) last_id = newest_service_id(*state, *auth, ctx);

    std::promise<void> checked;
    TaskHandle mine;
    {
      // The slot stays locked from taking the old handle out to storing the new one, so that no
      // other start, stop or sign-in can slip in between and leave a task nobody can reach.
      auto slot = state->stream_task.lock();
      if (*slot) (*slot)->abort();
      slot->reset();
      mine = app.runtime().spawn([&app, server_url = auth->server_url, token = auth->token,
                                  username = auth->username, last_id,
                                  gate = checked.get_future().share()](TaskContext& task) {
        gate.wait();
        run_news_stream(app, server_url, token, username, last_id, task);
      });
      *slot = mine;
    }

    auto now = require_auth(*state);
    const bool current = now && same_session(*now, *auth);
    if (!current) mine.abort();
    checked.set_value();
    if (current) return json_null();

    {
      // Only an aborted handle leaves: a newer start may already have put its own task here.
      auto slot = state->stream_task.lock();
      if (*slot && (*slot)->aborted()) slot->reset();
    }
    if (!now) return std::unexpected(now.error());
    auth = std::move(now);
  }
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

// The channel, history and library commands: the network half of the news feed.
//
// All six run as tasks: they wait on the service, and the two that store a page of messages do
// a whole transaction under the db lock, which must never stall the UI thread.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands/commands.h"
#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/service.h"
#include "app/session.h"
#include "core/records/message.h"
#include "core/text/utf8.h"

namespace velmora {

namespace {

using Json = nlohmann::json;
using Response = std::expected<HttpResponse, std::string>;

constexpr std::uint32_t kDefaultHistoryLimit = 50;

Response get(AppState& state, const CommandContext& ctx, const AuthPair& auth,
             std::string_view path) {
  return send_to_service(state, service_request("GET", auth.server_url, path, auth.token), ctx);
}

// The body of a 2xx answer, or the text the page gets for any other outcome. The view points into
// `response`, which must outlive it.
std::expected<std::string_view, std::string> success_text(const Response& response) {
  if (!response) return std::unexpected(response.error());
  if (!is_success(*response)) return std::unexpected(response_error_text(*response));
  return success_body(*response);
}
std::expected<std::string_view, std::string> success_text(Response&& response) = delete;

CommandResult null_result(const Response& response) {
  if (!response) return std::unexpected(response.error());
  return null_answer(*response);
}

// Stores a page of messages in the cache open now. An answer that arrives after the user signed
// out finds no cache; one that arrives after a switch of account finds another user's cache and
// must stay out of it. The page gets its list either way; a failed store is told to the main
// page (once, see cache_health.h), and so is a session that runs without its cache. A page that
// another process's lock holds up is written later (write_rows): the answer does not wait.
// Within `answered`, a cached row the page lacks was recalled and goes with the same write.
void store_messages(App& app, const AuthPair& who, const std::vector<Message>& list,
                    const std::optional<AnsweredRange>& answered = std::nullopt) {
  AppState& state = *app.state();
  bool no_cache = false;
  std::expected<WriteState, std::string> stored;
  {
    auto slot = state.db.lock();
    if (*slot && !is_cache_of(**slot, state.data_dir, who.username)) return;
    no_cache = !*slot;
    if (!no_cache) {
      std::vector<RowWrite> writes;
      writes.reserve(list.size());
      for (const Message& m : list) writes.push_back(RowWrite::store(m));
      if (answered) {
        // Rows that cannot be read are left: the page is stored all the same, and a later page
        // takes them out.
        auto gone = cached_ids_missing(**slot, *answered, list);
        if (gone) {
          for (std::int64_t id : *gone) writes.push_back(RowWrite::deleted(id));
        }
      }
      stored = write_rows(**slot, std::move(writes));
    }
  }
  // The cache lock is released: the health of the cache has a lock of its own.
  tell_untold_cache_errors(app);
  if (no_cache) return;
  if (!stored) {
    report_cache_write_failure(app, stored.error());
  } else if (*stored == WriteState::kWritten) {
    note_cache_write_succeeded(state);
  }
}

// The history request a page of messages answered, for the range it speaks for.
struct HistoryAsk {
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> channel;
  bool search = false;
};

// Decodes a message-list answer, stores it for the requester and answers it unchanged. For a
// history page, the cached rows it shows recalled leave the cache.
CommandResult store_and_answer(App& app, const AuthPair& who, const Response& response,
                               const std::optional<HistoryAsk>& ask = std::nullopt) {
  auto body = success_text(response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto list = read_message_list(*body);
  if (!list) return std::unexpected(std::move(list.error()));
  std::optional<AnsweredRange> answered;
  if (ask) answered = answered_range(*list, ask->before, ask->channel, ask->search);
  store_messages(app, who, *list, answered);
  return JsonText{write_message(*list)};
}

CommandResult fetch_channels(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  const Response response = get(*state, ctx, *auth, "/api/channels");
  auto body = success_text(response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto list = read_channel_list(*body);
  if (!list) return std::unexpected(std::move(list.error()));
  return JsonText{write_channels(*list)};
}

// "/api/messages" with its query pairs: limit always first, then before_id, channel_id and q,
// each only when given; q only when something is left after trimming.
std::string history_path(std::uint32_t limit, std::optional<std::int64_t> before,
                         std::optional<std::int64_t> channel, const std::optional<std::string>& q) {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  pairs.emplace_back("limit", std::to_string(limit));
  if (before) pairs.emplace_back("before_id", std::to_string(*before));
  if (channel) pairs.emplace_back("channel_id", std::to_string(*channel));
  if (q) {
    const std::string_view text = text::trim_unicode(*q);
    if (!text.empty()) pairs.emplace_back("q", std::string(text));
  }
  std::string path = "/api/messages";
  char separator = '?';
  for (const auto& [key, value] : pairs) {
    path += separator;
    path += form_encode(key);
    path += '=';
    path += form_encode(value);
    separator = '&';
  }
  return path;
}

CommandResult fetch_history(CommandContext& ctx) {
  VELMORA_ARG(channel, ctx.args.opt_i64("channel"));
  VELMORA_ARG(before, ctx.args.opt_i64("before"));
  VELMORA_ARG(q, ctx.args.opt_string("q"));
  VELMORA_ARG(limit, ctx.args.opt_u32("limit"));
  VELMORA_STATE(state, ctx);
  auto who = require_auth(*state);
  if (!who) return std::unexpected(who.error());
  const std::string path = history_path(limit.value_or(kDefaultHistoryLimit), before, channel, q);
  const bool search = q && !text::trim_unicode(*q).empty();
  return store_and_answer(ctx.app, *who, get(*state, ctx, *who, path),
                          HistoryAsk{before, channel, search});
}

CommandResult library_ids(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  const Response response = get(*state, ctx, *auth, "/api/library/ids");
  auto body = success_text(response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto ids = read_library_ids(*body);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return JsonText{write_library_ids(*ids)};
}

CommandResult library_messages(CommandContext& ctx) {
  VELMORA_ARG(kind, ctx.args.string("kind"));
  VELMORA_STATE(state, ctx);
  auto who = require_auth(*state);
  if (!who) return std::unexpected(who.error());
  const std::string path = "/api/library?kind=" + form_encode(kind);
  return store_and_answer(ctx.app, *who, get(*state, ctx, *who, path));
}

CommandResult add_library(CommandContext& ctx) {
  VELMORA_ARG(message_id, ctx.args.i64("messageId"));
  VELMORA_ARG(kind, ctx.args.string("kind"));
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  const Json body = {{"kind", kind}, {"message_id", message_id}};
  return null_result(send_to_service(
      *state, service_request("POST", auth->server_url, "/api/library", auth->token, body), ctx));
}

CommandResult remove_library(CommandContext& ctx) {
  VELMORA_ARG(kind, ctx.args.string("kind"));
  VELMORA_ARG(message_id, ctx.args.i64("messageId"));
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  // The kind comes from the page: one encoded segment, so that "/", "?", "#" or ".." in it can
  // never turn the request into one for another endpoint.
  const std::string path = "/api/library/" + encode_path_segment(kind) + "/" +
                           std::to_string(message_id);
  return null_result(
      send_to_service(*state, service_request("DELETE", auth->server_url, path, auth->token), ctx));
}

}  // namespace

void register_feed_commands(std::vector<CommandSpec>& t) {
  const std::pair<std::string_view, CommandBody> tasks[] = {
      {"fetch_channels", fetch_channels}, {"fetch_history", fetch_history},
      {"library_ids", library_ids},       {"library_messages", library_messages},
      {"add_library", add_library},       {"remove_library", remove_library},
  };
  for (const auto& [name, body] : tasks) t.push_back({name, CommandKind::kTask, body});
}

}  // namespace velmora

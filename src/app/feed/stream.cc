#include "app/feed/stream.h"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/fatal.h"
#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "core/http/event_stream.h"
#include "core/http/http_client.h"
#include "core/http/silence_watch.h"
#include "core/json/writer.h"
#include "core/records/audio.h"
#include "core/records/message.h"
#include "core/sqlite/database.h"

namespace velmora {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kStreamEvent = "news:stream";
constexpr std::string_view kNewsEvent = "news:event";
constexpr std::string_view kDisconnectedText = "连接已断开";
constexpr std::string_view kSilentText = "实时连接已无响应";

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_aborted(const AbortState* abort) { return abort != nullptr && abort->aborted(); }

// Every emit of the task goes through here: an aborted task stays silent.
void emit_unless_aborted(App& app, const AbortState* abort, std::string_view event,
                         const std::string& payload) {
  if (is_aborted(abort)) return;
  app.shell().emit(event, payload);
}

// A JSON integer that fits a signed 64-bit value; 5.0, 5e0 and "5" are not integers.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> event_id(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto it = event.find("id");
  if (it == event.end()) return std::nullopt;
  return integer_of(*it);
}

std::vector<std::string> json_string_items(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Changes the members the update names. A member present with the wrong type leaves a required
// text as it was and clears an optional field.
void apply_update(Message& m, const Json& event) {
  const auto member = [&event](const char* key) -> const Json* {
    const auto it = event.find(key);
    return it == event.end() ? nullptr : &*it;
  };
  const auto optional_text = [](const Json& v) -> std::optional<std::string> {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  if (const Json* v = member("title"); v && v->is_string()) m.title = v->get<std::string>();
  if (const Json* v = member("body"); v && v->is_string()) m.body = v->get<std::string>();
  if (const Json* v = member("link")) m.link = optional_text(*v);
  if (const Json* v = member("channel_id")) m.channel_id = integer_of(*v);
  if (const Json* v = member("level"); v && v->is_string()) m.level = v->get<std::string>();
  if (const Json* v = member("images"); v && v->is_array()) m.images = json_string_items(*v);
  if (const Json* v = member("cover")) m.cover = optional_text(*v);
  if (const Json* v = member("audio")) m.audio = read_audio_value(*v);
}

// How the cache work of one event went: nothing written, written, or the write's error.
using CacheWrite = std::optional<std::expected<void, std::string>>;

// What the cache work of one event did, and the message as the cache holds it afterwards when
// the event stored or changed one.
struct CacheOutcome {
  CacheWrite written;
  std::optional<Message> stored;
};

// Writes one message; once written, it is what the cache holds for its id.
CacheOutcome store_message(MessageWriter& writer, Message message) {
  CacheOutcome outcome{writer.upsert(message), std::nullopt};
  if (*outcome.written) outcome.stored = as_stored(std::move(message));
  return outcome;
}

// The cache work of one event, whole or not at all, in the transaction of its batch. The event
// goes to the pages whatever happens here.
CacheOutcome apply_to_cache(MessageDb& db, MessageWriter& writer, std::string_view kind,
                            const Json& event, std::int64_t& last_id) {
  if (kind == "message") {
    std::optional<Message> message = read_message_value(event);
    if (!message) return {};
    // Raised before the store: the resume point follows what arrived, not what was kept.
    if (message->id > last_id) last_id = message->id;
    return store_message(writer, std::move(*message));
  }
  if (kind == "update") {
    const auto id = event_id(event);
    if (!id) return {};
    auto loaded = load_cached_message(db, *id);
    // An update never creates a row; a row that cannot be read is not a failed write.
    if (!loaded || !*loaded) return {};
    Message message = std::move(**loaded);
    apply_update(message, event);
    return store_message(writer, std::move(message));
  }
  if (kind == "recall") {
    if (const auto id = event_id(event)) return {delete_cached_message(db, *id), std::nullopt};
  }
  return {};
}

// ---- one batch: what one read of the stream brought ----------------------------------------

// One event of a batch, and what the cache did with it.
struct BatchEvent {
  Json event;
  std::string kind;
  CacheOutcome outcome;
};

// The cache work of a batch, in one transaction: each event's own work is whole (all of it or
// none), and the batch is committed before any of its events goes on to the pages, so a
// program killed mid-batch leaves the cache as the batches before it left it (the stream then
// resumes from the newest message kept and gets the rest again). A commit that fails keeps
// nothing of the batch. Answers the batch's write: none when nothing was written, else the
// first failure, else success.
CacheWrite write_batch(MessageDb& db, std::vector<BatchEvent>& batch, std::int64_t& last_id) {
  // Without a transaction around them, the events are written one by one, each whole.
  auto tx = sqlite::Transaction::begin(db.connection());
  {
    // Its statement is released before the commit.
    MessageWriter writer(db);
    for (BatchEvent& e : batch) e.outcome = apply_to_cache(db, writer, e.kind, e.event, last_id);
  }
  if (tx) {
    if (auto committed = tx->commit(); !committed) {
      for (BatchEvent& e : batch) {
        if (!e.outcome.written || !*e.outcome.written) continue;
        e.outcome = {std::unexpected(committed.error()), std::nullopt};
      }
    }
  }
  CacheWrite written;
  for (const BatchEvent& e : batch) {
    if (!e.outcome.written) continue;
    if (!*e.outcome.written) return e.outcome.written;
    written = *e.outcome.written;
  }
  return written;
}

// The event as received, with "stored" set to the message the cache now holds for it (null
// when the event stored or changed none). The page shows that record rather than merging the
// event itself, so a live card is what a reload from the cache shows. Always set, so a member
// of that name from the service never passes for it.
std::string news_event_payload(const Json& event, const std::optional<Message>& stored) {
  if (!event.is_object()) return dump(event);
  std::string record = "null";
  if (stored) {
    // Text the cache gives back as it was written; one that does not read counts as none.
    std::string text = json::to_json(*stored);
    if (Json::accept(text)) record = std::move(text);
  }
  // Written member by member, in key order, "stored" in its place: the record's text goes in as
  // it is, and the event is not copied.
  std::string out = "{";
  const auto member = [&out](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    json::write_string(out, key);
    out += ':';
    out += value;
  };
  bool placed = false;
  for (const auto& [key, value] : event.items()) {
    if (!placed && key >= "stored") {
      member("stored", record);
      placed = true;
    }
    if (key != "stored") member(key, dump(value));
  }
  if (!placed) member("stored", record);
  out += '}';
  return out;
}

std::string event_kind(const Json& event) {
  if (event.is_object()) {
    const auto it = event.find("type");
    if (it != event.end() && it->is_string()) return it->get<std::string>();
  }
  return "message";
}

// The deepest nesting of arrays and objects in the text, counted up to `limit` + 1.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string base_without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string status_failure_text(long status) {
  return "实时连接失败（HTTP " + std::to_string(status) + "）";
}

// One connection: answers the detail of the "offline" event that ends it.
std::string run_connection(App& app, HttpClient& client, const std::string& base_url,
                           const std::string& token, const std::string& username,
                           std::int64_t& last_id, TaskContext& task) {
  const AbortState* abort = task.abort_state().get();
  HttpRequest request;
  request.method = "GET";
  request.url = base_url + "/api/stream?last_id=" + std::to_string(last_id);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};

  EventStreamParser parser;
  // A connection whose keep-alive beat stops is ended here and made again, as after any end.
  SilenceWatch silence(SilenceWatch::Clock::now());
  bool online = false;
  bool too_large = false;
  bool went_silent = false;
  // The events of one read of the connection, handled together once all of it is cut.
  std::vector<Json> batch;
  const auto on_event = [&](const std::string& data) {
    if (auto value = parse_event_data(data)) batch.push_back(std::move(*value));
  };
  const auto handle_batch = [&] {
    if (batch.empty()) return;
    handle_stream_events(app, std::exchange(batch, {}), last_id, abort, &username);
  };
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const HttpHeaders&) {
    // The body of a refusal is not read.
    if (status < 200 || status > 299 || task.aborted()) return false;
    online = true;
    parser.reset();
    silence = SilenceWatch(SilenceWatch::Clock::now());
    emit_unless_aborted(app, abort, kStreamEvent, stream_status_json("online"));
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    if (task.aborted()) return false;
    const std::size_t comments = parser.comments();
    if (parser.feed(chunk, on_event) == EventStreamParser::Status::kTooLarge) {
      // The events completed before an event too large to read still count.
      handle_batch();
      too_large = true;
      return false;
    }
    silence.heard(SilenceWatch::Clock::now(), parser.comments() != comments);
    return true;
  };
  handlers.on_tick = [&] {
    went_silent = silence.too_quiet(SilenceWatch::Clock::now());
    return !went_silent;
  };
  // A read's events go on together: one transaction for the cache, then each to the pages.
  handlers.on_received = [&] {
    handle_batch();
    return true;
  };

  const auto ended = client.send_streaming(request, handlers, abort);
  // What the last read brought when the transfer ended on it.
  handle_batch();
  if (!ended) return ended.error().text();
  if (!online) return status_failure_text(*ended);
  // An event past the bound is a body that cannot be read.
  if (too_large) return HttpError{HttpError::Kind::kBody, request.url}.text();
  if (went_silent) return std::string(kSilentText);
  return std::string(kDisconnectedText);
}

}  // namespace

// ---- events ------------------------------------------------------------------------------------

std::optional<nlohmann::json> parse_event_data(std::string_view text) {
  // The JSON library would skip a byte-order mark; it is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (nesting_depth(text, kMaxEventDepth) > kMaxEventDepth) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string stream_status_json(std::string_view state, const std::optional<std::string>& detail) {
  Json payload = {{"state", state}};
  if (detail) payload["detail"] = *detail;
  return dump(payload);
}

void handle_stream_events(App& app, std::vector<nlohmann::json> events, std::int64_t& last_id,
                          const AbortState* abort, const std::string* cache_owner) {
  AppState* state = app.state();
  if (state == nullptr) fatal("live stream without application state");
  std::vector<BatchEvent> batch;
  batch.reserve(events.size());
  for (Json& event : events) {
    std::string kind = event_kind(event);
    batch.push_back({std::move(event), std::move(kind), {}});
  }
  CacheWrite written;
  {
    auto db = state->db.lock();
    // Checked under the lock: a sign-in aborts the task before it swaps the connection, so a
    // task that sees no abort here still holds the connection it was started for.
    if (is_aborted(abort)) return;
    // The file is checked once a batch: the connection cannot change while the lock is held.
    const bool owned = !cache_owner || (*db && is_cache_of(**db, state->data_dir, *cache_owner));
    if (*db && owned) written = write_batch(**db, batch, last_id);
  }
  // After the cache lock is released: the cache's health has a lock of its own. Once a batch:
  // a failure is told once however many of its events it kept out.
  if (written && *written) {
    note_cache_write_succeeded(*state);
  } else if (written && !is_aborted(abort)) {
    report_cache_write_failure(app, written->error());
  }
  for (const BatchEvent& e : batch) {
    emit_unless_aborted(app, abort, kNewsEvent, news_event_payload(e.event, e.outcome.stored));
  }
}

void handle_stream_event(App& app, const nlohmann::json& event, std::int64_t& last_id,
                         const AbortState* abort, const std::string* cache_owner) {
  handle_stream_events(app, {event}, last_id, abort, cache_owner);
}

void run_news_stream(App& app, std::string server_url, const std::string& token,
                     const std::string& username, std::int64_t last_id, TaskContext& task) {
  std::unique_ptr<HttpClient> client;
  try {
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::milliseconds(0);  // a stream may stay open for ever
    options.tcp_keepalive = true;
    client = std::make_unique<HttpClient>(options);
  } catch (...) {
    return;  // no client, no stream; nothing to report
  }
  const AbortState* abort = task.abort_state().get();
  const std::string base_url = base_without_trailing_slashes(std::move(server_url));
  while (!task.aborted()) {
    emit_unless_aborted(app, abort, kStreamEvent, stream_status_json("connecting"));
    const std::string detail = run_connection(app, *client, base_url, token, username, last_id,
                                              task);
    emit_unless_aborted(app, abort, kStreamEvent, stream_status_json("offline", detail));
    if (!task.sleep_for(app.stream_retry_delay)) return;
  }
}

}  // namespace velmora

#include "app/feed/stream.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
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

// How a write of the stream went: nothing written, written or waiting for another process's
// lock (write_rows), or the write's error.
using CacheWrite = std::optional<std::expected<WriteState, std::string>>;

// Records how a write of the stream went: a failure is told to the page (once), a write that
// went in clears an earlier failure; one that waits says nothing yet.
void note_write(App& app, AppState& state, const CacheWrite& written, const AbortState* abort) {
  if (!written) return;
  if (!*written) {
    if (!is_aborted(abort)) report_cache_write_failure(app, written->error());
  } else if (**written == WriteState::kWritten) {
    note_cache_write_succeeded(state);
  }
}

// Writes that another process's lock held up are tried again about once a second while the
// stream is connected, whether or not events come.
constexpr auto kRetryHeldUpWritesEvery = std::chrono::seconds(1);

// Tries the writes that wait in `username`'s cache again, without waiting for the lock.
void retry_held_up_writes(App& app, const AbortState* abort, const std::string& username) {
  AppState* state = app.state();
  if (state == nullptr) return;
  CacheWrite written;
  {
    auto db = state->db.lock();
    if (is_aborted(abort) || !*db || (*db)->waiting_writes().empty()) return;
    if (!is_cache_of(**db, state->data_dir, username)) return;
    written = retry_waiting_writes(**db);
  }
  note_write(app, *state, written, abort);
}

// ---- one batch: what one read of the stream brought ----------------------------------------

// One event of a batch, and the message the cache holds for it once the batch is written.
struct BatchEvent {
  Json event;
  std::string kind;
  std::optional<Message> stored;
  // A change applied to the row as it reads when written: the row is read back afterwards.
  bool read_back = false;
};

// What the batch's earlier events did to a row, by id: the event whose `stored` holds it, or
// recalled, or changed where it could not be read.
struct RowInBatch {
  enum class State { kStored, kRecalled, kChanged } state;
  std::size_t event = 0;
};

// Turns the events of a batch into the cache's writes, in order. An update applies to its row as
// the batch's earlier events left it, else as the file holds it; where the row cannot be read now
// (another process's lock, or writes still waiting that may hold it) it is a change applied to
// the row as it reads when it is written, and the page applies it to its own copy meanwhile.
std::vector<RowWrite> plan_writes(MessageDb& db, std::vector<BatchEvent>& batch,
                                  std::int64_t& last_id) {
  std::vector<RowWrite> writes;
  writes.reserve(batch.size());
  std::unordered_map<std::int64_t, RowInBatch> rows;
  // Once the lock is met, no more rows are read: each read would wait for it.
  bool held_up = !db.waiting_writes().empty();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchEvent& e = batch[i];
    const auto store = [&](Message message) {
      rows[message.id] = {RowInBatch::State::kStored, i};
      e.stored = as_stored(message);
      writes.push_back(RowWrite::store(std::move(message)));
    };
    if (e.kind == "message") {
      std::optional<Message> message = read_message_value(e.event);
      if (!message) continue;
      // Raised before the store: the resume point follows what arrived, not what was kept.
      if (message->id > last_id) last_id = message->id;
      store(std::move(*message));
    } else if (e.kind == "update") {
      const auto id = event_id(e.event);
      if (!id) continue;
      const auto change_later = [&] {
        rows[*id] = {RowInBatch::State::kChanged, i};
        e.read_back = true;
        writes.push_back(RowWrite::changed(*id, [event = e.event](Message& m) {
          apply_update(m, event);
        }));
      };
      std::optional<Message> message;
      if (const auto it = rows.find(*id); it != rows.end()) {
        // An update never creates a row.
        if (it->second.state == RowInBatch::State::kRecalled) continue;
        if (it->second.state == RowInBatch::State::kChanged) {
          change_later();
          continue;
        }
        message = batch[it->second.event].stored;
      } else if (held_up) {
        change_later();
        continue;
      } else {
        auto loaded = load_cached_message(db, *id);
        if (!loaded && failed_on_lock(db)) {
          held_up = true;
          change_later();
          continue;
        }
        // A row that cannot be read is not a failed write.
        if (!loaded || !*loaded) continue;
        message = std::move(**loaded);
      }
      apply_update(*message, e.event);
      store(std::move(*message));
    } else if (e.kind == "recall") {
      if (const auto id = event_id(e.event)) {
        rows[*id] = {RowInBatch::State::kRecalled, i};
        writes.push_back(RowWrite::deleted(*id));
      }
    }
  }
  return writes;
}

// The cache work of a batch: one write_rows call, so one transaction (after the writes still
// waiting), all or none, committed before any of its events goes on to the pages. A program
// killed mid-batch leaves the cache as the batches before it left it, and the stream then
// resumes from the newest message kept. While another process holds the lock, the writes wait
// and each event still goes on at once with the message as the cache will hold it.
CacheWrite write_batch(MessageDb& db, std::vector<BatchEvent>& batch, std::int64_t& last_id) {
  std::vector<RowWrite> writes = plan_writes(db, batch, last_id);
  if (writes.empty()) return std::nullopt;
  CacheWrite written = write_rows(db, std::move(writes));
  for (BatchEvent& e : batch) {
    if (!*written) {
      e.stored.reset();
    } else if (e.read_back) {
      // As the row reads after the whole batch; none while it waits.
      if (**written == WriteState::kWritten) {
        if (auto now = load_cached_message(db, event_id(e.event).value_or(0)); now && *now) {
          e.stored = std::move(**now);
        }
      }
    }
  }
  return written;
}

// Whether `record`, the cache's text of a new message, says what the event's own members say:
// they are exactly the record's fields, each written as the record writes it (the event's kind
// stands for the message's type).
bool record_says_event(const std::vector<std::pair<std::string_view, std::string>>& members,
                       std::string_view record) {
  std::string text = "{";
  std::size_t matched = 0;
  for (const auto& field : json::RecordDef<Message>::fields) {
    if (text.size() > 1) text += ',';
    json::write_string(text, field.name);
    text += ':';
    if (field.name == "type") {
      text += "\"message\"";
      continue;
    }
    const auto it = std::ranges::find(members, field.name, [](const auto& m) { return m.first; });
    if (it == members.end()) return false;
    text += it->second;
    ++matched;
  }
  text += '}';
  const auto others = std::ranges::count_if(members, [](const auto& m) {
    return m.first != "type" && m.first != "stored";
  });
  return static_cast<std::size_t>(others) == matched && text == record;
}

// The event as received, with "stored" set to the message the cache now holds for it (null
// when the event stored or changed none). The page shows that record rather than merging the
// event itself, so a live card is what a reload from the cache shows. Always set, so a member
// of that name from the service never passes for it. A new message the cache holds just as the
// event gives it has "stored": true: a burst's payloads would otherwise carry every message
// twice to a page that has to copy and parse them all.
std::string news_event_payload(const Json& event, std::string_view kind,
                               const std::optional<Message>& stored) {
  if (!event.is_object()) return dump(event);
  std::vector<std::pair<std::string_view, std::string>> members;
  members.reserve(event.size());
  for (const auto& [key, value] : event.items()) members.emplace_back(key, dump(value));
  std::string record = "null";
  if (stored) {
    // Text the cache gives back as it was written; one that does not read counts as none.
    std::string text = json::to_json(*stored);
    if (kind == "message" && record_says_event(members, text)) {
      record = "true";
    } else if (Json::accept(text)) {
      record = std::move(text);
    }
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
  for (const auto& [key, value] : members) {
    if (!placed && key >= "stored") {
      member("stored", record);
      placed = true;
    }
    if (key != "stored") member(key, value);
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
  auto next_retry = SilenceWatch::Clock::now() + kRetryHeldUpWritesEvery;
  handlers.on_tick = [&] {
    const auto now = SilenceWatch::Clock::now();
    if (now >= next_retry) {
      next_retry = now + kRetryHeldUpWritesEvery;
      retry_held_up_writes(app, abort, username);
    }
    went_silent = silence.too_quiet(now);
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
    batch.push_back({std::move(event), std::move(kind), std::nullopt});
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
  note_write(app, *state, written, abort);
  for (const BatchEvent& e : batch) {
    emit_unless_aborted(app, abort, kNewsEvent, news_event_payload(e.event, e.kind, e.stored));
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

#include "app/feed/stream.h"

#include <algorithm>
#include <charconv>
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
// stream is connected, whether or not events come; so is a batch the cache could not keep.
constexpr auto kRetryHeldUpWritesEvery = std::chrono::seconds(1);

// Tries the writes that wait in `username`'s cache again, without waiting for the lock. Behind,
// it tries the batch the cache could not keep, or the waiting writes that kept stores out; true
// once the cache has taken them and nothing waits: what came after the resume point is to be
// asked for again.
bool retry_held_up_writes(App& app, const AbortState* abort, const std::string& username,
                          ResumePoint& resume) {
  AppState* state = app.state();
  if (state == nullptr) return false;
  CacheWrite written;
  bool caught_up = false;
  {
    auto db = state->db.lock();
    if (is_aborted(abort) || !*db) return false;
    if (!is_cache_of(**db, state->data_dir, username)) return false;
    if (resume.behind && !resume.unkept.empty()) {
      written = write_rows(**db, resume.unkept);
      // Taken by the cache, or by its waiting writes; a refused store is asked for again anyway.
      if (*written) resume.unkept.clear();
    } else if (!(*db)->waiting_writes().empty()) {
      written = retry_waiting_writes(**db);
    }
    caught_up = resume.behind && resume.unkept.empty() && (*db)->waiting_writes().empty();
  }
  note_write(app, *state, written, abort);
  return caught_up;
}

// A cache that did not open because another process held it in exclusive locking mode is
// opened again once that lock goes: tried about once a second while the stream is connected.
void reopen_locked_cache(App& app, const AbortState* abort, const std::string& username) {
  AppState* state = app.state();
  if (state == nullptr) return;
  {
    auto health = state->cache_health.lock();
    if (!health->open_error || !is_lock_text(*health->open_error)) return;
  }
  auto opened = open_message_db(state->data_dir, username);
  if (!opened) return;
  restore_parked_writes(*state, **opened);
  {
    auto db = state->db.lock();
    // A sign-out or another sign-in aborts the task before it touches the slot.
    if (!is_aborted(abort) && !*db) *db = std::move(*opened);
  }
  if (*opened) {
    // Not wanted after all: what waited for this cache waits on.
    close_message_db(*state, std::move(*opened));
    return;
  }
  auto health = state->cache_health.lock();
  if (health->open_error && is_lock_text(*health->open_error)) health->open_error.reset();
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

// The cache's writes of a batch, and the newest message they store.
struct PlannedWrites {
  std::vector<RowWrite> writes;
  std::optional<std::int64_t> newest;
};

// Turns the events of a batch into the cache's writes, in order. An update applies to its row as
// the batch's earlier events left it; a row from before the batch gets a change applied to it as
// it reads when it is written (another process may write it meanwhile), read back for the page
// once written, and the page applies it to its own copy while it waits. With `take_stores` false
// no message is stored (the stream is behind, see ResumePoint): only changes and recalls go in.
PlannedWrites plan_writes(std::vector<BatchEvent>& batch, bool take_stores) {
  PlannedWrites planned;
  std::vector<RowWrite>& writes = planned.writes;
  writes.reserve(batch.size());
  std::unordered_map<std::int64_t, RowInBatch> rows;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchEvent& e = batch[i];
    const auto store = [&](Message message) {
      rows[message.id] = {RowInBatch::State::kStored, i};
      e.stored = as_stored(message);
      writes.push_back(RowWrite::store(std::move(message)));
    };
    if (e.kind == "message") {
      std::optional<Message> message = read_message_value(e.event);
      if (!message || !take_stores) continue;
      planned.newest = std::max(planned.newest.value_or(message->id), message->id);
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
      const auto it = rows.find(*id);
      if (it == rows.end() || it->second.state == RowInBatch::State::kChanged) {
        change_later();
        continue;
      }
      // An update never creates a row.
      if (it->second.state == RowInBatch::State::kRecalled) continue;
      std::optional<Message> message = batch[it->second.event].stored;
      apply_update(*message, e.event);
      store(std::move(*message));
    } else if (e.kind == "recall") {
      if (const auto id = event_id(e.event)) {
        rows[*id] = {RowInBatch::State::kRecalled, i};
        writes.push_back(RowWrite::deleted(*id));
      }
    }
  }
  return planned;
}

// The cache work of a batch: one write_rows call, so one transaction (after the writes still
// waiting), all or none, committed before any of its events goes on to the pages. A program
// killed mid-batch leaves the cache as the batches before it left it, and the stream then
// resumes from the newest message kept. While another process holds the lock, the writes wait
// and each event still goes on at once with the message as the cache will hold it. The resume
// point follows what the cache keeps or holds to keep, never what merely arrived: a batch whose
// stores were not kept (a failed write, the waiting stores at their bound) leaves it where it was
// and puts the stream behind.
CacheWrite write_batch(MessageDb& db, std::vector<BatchEvent>& batch, ResumePoint& resume) {
  PlannedWrites planned = plan_writes(batch, !resume.behind);
  if (planned.writes.empty()) return std::nullopt;
  // Kept for retrying should the write fail: the first batch the cache could not keep.
  std::vector<RowWrite> copy;
  if (!resume.behind && planned.newest) copy = planned.writes;
  CacheWrite written = write_rows(db, std::move(planned.writes));
  const bool kept = *written && **written != WriteState::kRefused;
  if (planned.newest) {
    if (kept) {
      resume.last_id = std::max(resume.last_id, *planned.newest);
    } else {
      resume.behind = true;
      if (!*written) resume.unkept = std::move(copy);
    }
  }
  for (BatchEvent& e : batch) {
    if (!kept) {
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

// The message of a live event too large for the stream, asked for through history: the one
// message before id + 1. None when the id is no number, the service does not give it, or
// anything fails; the stream goes on without it.
std::optional<Json> fetch_passed_over(App& app, const std::string& base_url,
                                      const std::string& token, std::string_view id_text,
                                      const AbortState* abort) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size() || id <= 0 ||
      id == std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  AppState* state = app.state();
  if (state == nullptr || !state->http) return std::nullopt;
  HttpRequest request;
  request.url = base_url + "/api/messages?limit=1&before_id=" + std::to_string(id + 1);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  auto response = state->http->send(request, abort);
  if (!response || response->status < 200 || response->status > 299 || response->body_error) {
    return std::nullopt;
  }
  auto list = read_message_list(response->body);
  if (!list) return std::nullopt;
  const auto it = std::ranges::find(*list, id, &Message::id);
  if (it == list->end()) return std::nullopt;
  Json event = Json::parse(json::to_json(*it), nullptr, false);
  if (!event.is_object()) return std::nullopt;
  event["type"] = "message";
  return event;
}

// How a connection ended: the detail of the "offline" event, or none when the stream is to
// connect again at once from its resume point to fetch what the cache could not keep before.
using ConnectionEnd = std::optional<std::string>;

// One connection.
ConnectionEnd run_connection(App& app, HttpClient& client, const std::string& base_url,
                             const std::string& token, const std::string& username,
                             ResumePoint& resume, TaskContext& task) {
  const AbortState* abort = task.abort_state().get();
  // Each connection asks for everything after the resume point, so it is no longer behind.
  resume.behind = false;
  resume.unkept.clear();
  HttpRequest request;
  request.method = "GET";
  request.url = base_url + "/api/stream?last_id=" + std::to_string(resume.last_id);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};

  EventStreamParser parser;
  // A connection whose keep-alive beat stops is ended here and made again, as after any end.
  SilenceWatch silence(SilenceWatch::Clock::now());
  bool online = false;
  bool went_silent = false;
  bool refill = false;
  // The events of one read of the connection, handled together once all of it is cut.
  std::vector<Json> batch;
  // Events too large for the stream, by their place in `batch` and their id.
  std::vector<std::pair<std::size_t, std::string>> passed_over;
  const auto on_event = [&](const std::string& data) {
    if (auto value = parse_event_data(data)) batch.push_back(std::move(*value));
  };
  const auto on_passed_over = [&](std::string id) {
    passed_over.emplace_back(batch.size(), std::move(id));
  };
  const auto handle_batch = [&] {
    // Fetched now, in their places, so that the batch keeps the service's order.
    for (auto it = passed_over.rbegin(); it != passed_over.rend(); ++it) {
      if (auto event = fetch_passed_over(app, base_url, token, it->second, abort)) {
        batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(it->first), std::move(*event));
      }
    }
    passed_over.clear();
    if (batch.empty()) return;
    handle_stream_events(app, std::exchange(batch, {}), resume, abort, &username);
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
    // An event too large to read is passed over and its message asked for through history.
    (void)parser.feed(chunk, on_event, on_passed_over);
    silence.heard(SilenceWatch::Clock::now(), parser.comments() != comments);
    return true;
  };
  auto next_retry = SilenceWatch::Clock::now() + kRetryHeldUpWritesEvery;
  handlers.on_tick = [&] {
    const auto now = SilenceWatch::Clock::now();
    if (now >= next_retry) {
      next_retry = now + kRetryHeldUpWritesEvery;
      reopen_locked_cache(app, abort, username);
      // Once the cache keeps what it could not, what came after the resume point comes again.
      refill = retry_held_up_writes(app, abort, username, resume);
      if (refill) return false;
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
  if (refill && !task.aborted()) return std::nullopt;
  if (!ended) return ended.error().text();
  if (!online) return status_failure_text(*ended);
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
  ResumePoint resume;
  resume.last_id = last_id;
  handle_stream_events(app, std::move(events), resume, abort, cache_owner);
  last_id = resume.last_id;
}

void handle_stream_events(App& app, std::vector<nlohmann::json> events, ResumePoint& resume,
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
    if (*db && owned) written = write_batch(**db, batch, resume);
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
  ResumePoint resume;
  resume.last_id = last_id;
  bool refill = false;
  while (!task.aborted()) {
    // A connection made again to fetch what the cache could not keep is no change of state.
    if (!refill) emit_unless_aborted(app, abort, kStreamEvent, stream_status_json("connecting"));
    const ConnectionEnd end = run_connection(app, *client, base_url, token, username, resume, task);
    refill = !end.has_value();
    if (refill) continue;
    emit_unless_aborted(app, abort, kStreamEvent, stream_status_json("offline", *end));
    if (!task.sleep_for(app.stream_retry_delay)) return;
  }
}

}  // namespace velmora

#pragma once

// The live stream: a long-running task that reads the service's server-sent events, applies
// them to the signed-in user's cache and passes them on to the pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/feed/message_db.h"
#include "core/runtime/task_runtime.h"

namespace velmora {

// Nesting deeper than this is refused: writing such a value back out would recurse that deep.
inline constexpr int kMaxEventDepth = 128;

// The data of an event as exactly one JSON value (white space around it allowed); none for
// anything else.
std::optional<nlohmann::json> parse_event_data(std::string_view text);

// The payload of "news:stream": {"detail":...,"state":...}, "detail" only when given.
std::string stream_status_json(std::string_view state,
                               const std::optional<std::string>& detail = std::nullopt);

// Where the stream resumes after a connection ends. `last_id` never passes a message the cache
// has not stored or does not hold to store (a write waiting for another process's lock): every
// message the service sent after it is asked for again. Once a message arrives that the cache
// could not keep, the stream is `behind`: `last_id` stays, later messages go to the pages only,
// and once the cache takes writes again the stream connects anew from `last_id`.
struct ResumePoint {
  std::int64_t last_id = 0;
  bool behind = false;
  // The writes of the first batch the cache failed to keep, tried again until they go in: how
  // the stream finds out that the cache writes again.
  std::vector<RowWrite> unkept;
};

// Applies one event to the cache under the `db` lock ("message" stores it and may raise
// `last_id` once the cache keeps it, "update" rewrites a cached row, "recall" deletes one), then
// emits it as "news:event" with its members in key order and, for an object, the member "stored":
// the message as the cache holds it after a store or an update (true for a new message it holds
// just as the event gives it, its type "message"), else null. Once `abort` is set it touches
// nothing and emits nothing. With `cache_owner` set, only that user's cache is written: a stream
// that outlives a change of account never writes into the next user's cache.
void handle_stream_event(App& app, const nlohmann::json& event, std::int64_t& last_id,
                         const AbortState* abort = nullptr,
                         const std::string* cache_owner = nullptr);

// handle_stream_event for the events of one read of the stream, in order, as one batch: their
// cache work is one write_rows call (one transaction, all or none; the cache file checked once),
// committed, or kept waiting while another process holds the lock, before the first of them is
// emitted, and a failed write is reported once for the batch.
void handle_stream_events(App& app, std::vector<nlohmann::json> events, ResumePoint& resume,
                          const AbortState* abort = nullptr,
                          const std::string* cache_owner = nullptr);
// The same with only a resume id, for a caller that keeps no other state of the stream.
void handle_stream_events(App& app, std::vector<nlohmann::json> events, std::int64_t& last_id,
                          const AbortState* abort = nullptr,
                          const std::string* cache_owner = nullptr);

// The stream task: connects to server_url + "/api/stream?last_id=N", reports "connecting",
// "online" and "offline" as "news:stream", hands every event to handle_stream_event and connects
// again app.stream_retry_delay after every end, until the task is aborted.
void run_news_stream(App& app, std::string server_url, const std::string& token,
                     const std::string& username, std::int64_t last_id, TaskContext& task);

}  // namespace velmora

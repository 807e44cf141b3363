#pragma once

// The live stream: a long-running task that reads the service's server-sent events, applies
// them to the signed-in user's cache and passes them on to the pages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/runtime/task_runtime.h"

namespace velmora {

// Cuts a server-sent-event body into events. Lines end with LF, CR LF or a lone CR (a CR LF
// split across two chunks still counts once); an empty line ends an event. Of each event only
// the "data:" lines count: their values, leading spaces removed, joined with LF. Events without a
// data line are dropped.
class EventStreamParser {
 public:
  // The most an event may hold: the bytes of its lines plus one per line ending. A server that
  // never ends an event would otherwise grow the buffer without limit.
  static constexpr std::size_t kMaxEventBytes = std::size_t{4} << 20;

  enum class Status { kOk, kTooLarge };

  // Reads one chunk and hands the data of each event it completes to `on_event`, in order, as
  // valid UTF-8 (invalid sequences replaced by U+FFFD). kTooLarge: an event grew past the bound;
  // the rest of the chunk is not read and the connection should end.
  Status feed(std::string_view chunk, const std::function<void(std::string data)>& on_event);

  // Forgets everything held, for a new connection.
  void reset();

 private:
  void end_line(std::string_view line, const std::function<void(std::string)>& on_event);
  // Starts a data line whose value goes straight into `data_`.
  void begin_data_line();
  void append_data_value(std::string_view value);

  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte read was a CR that ended a line
  // A data line split across chunks is copied once, straight into `data_`, not into `line_`.
  bool in_data_line_ = false;
  bool strip_spaces_ = false;  // leading spaces of the value not passed yet
  std::size_t event_bytes_ = 0;
};

// Nesting deeper than this is refused: writing such a value back out would recurse that deep.
inline constexpr int kMaxEventDepth = 128;

// The data of an event as exactly one JSON value (white space around it allowed); none for
// anything else.
std::optional<nlohmann::json> parse_event_data(std::string_view text);

// The payload of "news:stream": {"detail":...,"state":...}, "detail" only when given.
std::string stream_status_json(std::string_view state,
                               const std::optional<std::string>& detail = std::nullopt);

// Applies one event to the cache under the `db` lock ("message" stores it and may raise
// `last_id`, "update" rewrites a cached row, "recall" deletes one), then emits it as
// "news:event" with its members in key order. Once `abort` is set it touches nothing and emits
// nothing. With `cache_owner` set, only that user's cache is written: a stream that outlives a
// change of account never writes into the next user's cache.
void handle_stream_event(App& app, nlohmann::json event, std::int64_t& last_id,
                         const AbortState* abort = nullptr,
                         const std::string* cache_owner = nullptr);

// The stream task: connects to server_url + "/api/stream?last_id=N", reports "connecting",
// "online" and "offline" as "news:stream", hands every event to handle_stream_event and connects
// again app.stream_retry_delay after every end, until the task is aborted.
void run_news_stream(App& app, std::string server_url, std::string token, std::string username,
                     std::int64_t last_id, TaskContext& task);

}  // namespace velmora

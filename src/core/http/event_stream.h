#pragma once

// Framing of a server-sent-event body (text/event-stream): pure text work, no I/O.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Cuts a server-sent-event body into events. Lines end with LF, CR LF or a lone CR (a CR LF
// split across two chunks still counts once); an empty line ends an event. Of each event only
// the "data:" lines count: their values, leading spaces removed, joined with LF. Events without a
// data line are dropped; comment lines (starting with ":") are only counted.
class EventStreamParser {
 public:
  // The most an event may hold: the bytes of its lines plus one per line ending. A server that
  // never ends an event would otherwise grow the buffer without limit.
  static constexpr std::size_t kMaxEventBytes = std::size_t{4} << 20;

  enum class Status { kOk, kTooLarge };

  // Reads one chunk and hands the data of each event it completes to `on_event`, in order, as
  // valid UTF-8 (invalid sequences replaced by U+FFFD). An event that grows past the bound is
  // passed over: what it holds is dropped, the bytes that follow up to the empty line ending it
  // are not kept, and once it has ended `on_passed_over` gets the value of its "id:" line read
  // before the bound (empty without one). The events after it are read as ever. kTooLarge: this
  // chunk reached the bound of an event.
  Status feed(std::string_view chunk, const std::function<void(std::string data)>& on_event,
              const std::function<void(std::string id)>& on_passed_over = {});

  // Forgets everything held, for a new connection; the comment count starts again at 0.
  void reset();

  // Comment lines read whole so far: a service's keep-alive beat.
  std::size_t comments() const { return comments_; }

 private:
  void end_line(std::string_view line, const std::function<void(std::string)>& on_event);
  // Starts a data line whose value goes straight into `data_`.
  void begin_data_line();
  void append_data_value(std::string_view value);
  // Drops what the event holds and passes over the rest of it.
  void pass_over(bool mid_line);
  // In pass-over: reads from `i` up to the end of the event or of the chunk; true once it ended.
  bool skip(std::string_view chunk, std::size_t& i,
            const std::function<void(std::string)>& on_passed_over);

  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte read was a CR that ended a line
  // A data line split across chunks is copied once, straight into `data_`, not into `line_`.
  bool in_data_line_ = false;
  bool strip_spaces_ = false;  // leading spaces of the value not passed yet
  std::size_t event_bytes_ = 0;
  std::size_t comments_ = 0;
  std::string event_id_;  // the "id:" value of the event being read
  bool passing_over_ = false;
  bool skipped_line_has_bytes_ = false;  // in pass-over: the line read has bytes so far
};

}  // namespace velmora

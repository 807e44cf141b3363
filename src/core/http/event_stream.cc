/*
 * Turns a server-sent-event byte stream, fed in arbitrary chunks, into event data strings. `feed`
 * finds each line end with find_line_end; a line split across chunks waits in `line_`, except a
 * data line, whose value streams straight into `data_`. `end_line` handles complete lines and
 * emits on the empty line. An event that passes kMaxEventBytes switches to pass-over, where `skip`
 * discards lines up to the empty one. `after_cr_` carries a CR at a chunk's end so that an LF
 * opening the next chunk is not read as an empty line.
 */
#include "core/http/event_stream.h"

#include <cstring>
#include <utility>

#include "core/text/utf8.h"

namespace velmora {

namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kIdField = "id:";

// The first CR or LF at or after `from`, or npos. Two memchr passes beat a byte loop: the CR
// search only covers the bytes before the first LF.
std::size_t find_line_end(std::string_view text, std::size_t from) {
  const char* begin = text.data() + from;
  const std::size_t len = text.size() - from;
  const void* lf = std::memchr(begin, '\n', len);
  const std::size_t before_lf = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin)
                                   : len;
  const void* cr = std::memchr(begin, '\r', before_lf);
  if (cr) return from + static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
  return lf ? from + before_lf : std::string_view::npos;
}

}  // namespace

EventStreamParser::Status EventStreamParser::feed(
    std::string_view chunk, const std::function<void(std::string)>& on_event,
    const std::function<void(std::string)>& on_passed_over) {
  std::size_t i = 0;
  Status status = Status::kOk;
  // The LF of a CR LF pair that the previous chunk split.
  if (after_cr_ && !chunk.empty()) {
    if (chunk.front() == '\n') i = 1;
    after_cr_ = false;
  }
  while (i < chunk.size()) {
    if (passing_over_) {
      if (!skip(chunk, i, on_passed_over)) return status;
      continue;
    }
    const std::size_t end = find_line_end(chunk, i);
    if (end == std::string_view::npos) {
      const std::string_view rest = chunk.substr(i);
      event_bytes_ += rest.size();
      if (in_data_line_) {
        append_data_value(rest);
      } else {
        line_.append(rest);
        // Once the buffered part reaches the five bytes of "data:", later parts go straight to
        // `data_`; "da" then "ta:x" works because line_ collects both.
        if (line_.starts_with(kDataField)) {
          begin_data_line();
          append_data_value(std::string_view(line_).substr(kDataField.size()));
          line_.clear();
        }
      }
      // mid_line is true: the bytes after the bound continue a line, so the next line end must not
      // be taken for the empty line that ends the event.
      if (event_bytes_ > kMaxEventBytes) {
        pass_over(true);
        return Status::kTooLarge;
      }
      return status;
    }
    const std::string_view piece = chunk.substr(i, end - i);
    // The +1 counts one byte per line ending, so CR LF counts once.
    event_bytes_ += end - i + 1;
    i = end + 1;
    if (chunk[end] == '\r') {
      if (i < chunk.size()) {
        if (chunk[i] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
    if (in_data_line_) {
      append_data_value(piece);
      in_data_line_ = false;
    } else {
      // A line that lies whole in this chunk is read in place, without a copy.
      std::string_view line = piece;
      if (!line_.empty()) {
        line_.append(piece);
        line = line_;
      }
      // Checked after the line is taken: the empty line that ends an event does not count.
      end_line(line, on_event);
      line_.clear();
    }
    if (event_bytes_ > kMaxEventBytes) {
      // The line ended here, so the next line end of an empty line closes the event; the loop
      // continues in pass-over from i.
      pass_over(false);
      status = Status::kTooLarge;
    }
  }
  return status;
}

void EventStreamParser::pass_over(bool mid_line) {
  passing_over_ = true;
  skipped_line_has_bytes_ = mid_line;
  in_data_line_ = false;
  strip_spaces_ = false;
  line_.clear();
  line_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
  has_data_ = false;
}

bool EventStreamParser::skip(std::string_view chunk, std::size_t& i,
                             const std::function<void(std::string)>& on_passed_over) {
  while (i < chunk.size()) {
    const std::size_t end = find_line_end(chunk, i);
    if (end == std::string_view::npos) {
      skipped_line_has_bytes_ = true;
      i = chunk.size();
      return false;
    }
    // A line end counts as empty only if no bytes of this line came in an earlier chunk.
    const bool empty_line = end == i && !skipped_line_has_bytes_;
    skipped_line_has_bytes_ = false;
    i = end + 1;
    if (chunk[end] == '\r') {
      if (i < chunk.size()) {
        if (chunk[i] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
    if (empty_line) {
      passing_over_ = false;
      event_bytes_ = 0;
      // The id is handed on and cleared, so the next event starts without one.
      std::string id = std::exchange(event_id_, std::string());
      if (on_passed_over) on_passed_over(std::move(id));
      return true;
    }
  }
  return false;
}

void EventStreamParser::begin_data_line() {
  if (has_data_) data_.push_back('\n');
  has_data_ = true;
  in_data_line_ = true;
  strip_spaces_ = true;
}

// strip_spaces_ lasts across chunks until a non-space byte arrives, so "data:   x" split anywhere
// still gives "x".
void EventStreamParser::append_data_value(std::string_view value) {
  if (strip_spaces_) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!value.empty()) strip_spaces_ = false;
  }
  data_.append(value);
}

void EventStreamParser::end_line(std::string_view line,
                                 const std::function<void(std::string)>& on_event) {
  if (line.empty()) {
    const bool had_data = has_data_;
    // The moved-from string is cleared so the next event starts from a known empty state.
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    event_bytes_ = 0;
    event_id_.clear();
    if (!had_data) return;
    // Valid text, the usual case, is handed on as it is.
    if (text::is_valid_utf8(data)) on_event(std::move(data));
    else on_event(text::to_valid_utf8(data));
    return;
  }
  if (line.starts_with(kDataField)) {
    begin_data_line();
    append_data_value(line.substr(kDataField.size()));
    in_data_line_ = false;
  } else if (line.front() == ':') {
    ++comments_;
  } else if (line.starts_with(kIdField)) {
    std::string_view value = line.substr(kIdField.size());
    if (value.starts_with(' ')) value.remove_prefix(1);
    event_id_.assign(value);
  }
}

void EventStreamParser::reset() {
  in_data_line_ = false;
  strip_spaces_ = false;
  line_.clear();
  data_.clear();
  has_data_ = false;
  after_cr_ = false;
  event_bytes_ = 0;
  comments_ = 0;
  event_id_.clear();
  passing_over_ = false;
  skipped_line_has_bytes_ = false;
}

}  // namespace velmora

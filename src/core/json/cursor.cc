/*
 * Reads one JSON text step by step, moving pos_ only past what it accepts. Callers walk containers
 * with begin_object/next_member and begin_array/next_element, which raise and lower depth_ against
 * kMaxDepth. skip_value_at walks unwanted values recursively, counting depth in its own argument
 * and leaving depth_ untouched. Strings are copied into a buffer only once an escape turns up, so
 * plain strings can stay views into the text. Arrays of small integers go through one fast scan
 * that read_byte_array and skip_value_at share.
 */
#include "core/json/cursor.h"

#include <cstring>

#include "core/text/utf8.h"

namespace velmora::json {

bool Cursor::consume_null() {
  if (peek() != 'n') return false;
  // peek has already found 'n' at pos_, so substr is in range; a shorter tail such as "nu" simply
  // compares unequal.
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

bool Cursor::read_bool(bool& out) {
  const char c = peek();
  if (c == 't' && text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return true;
  }
  if (c == 'f' && text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return true;
  }
  return false;
}

bool Cursor::read_int64(std::int64_t& out) {
  skip_ws();
  std::size_t p = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (p < n && text_[p] == '-') {
    negative = true;
    ++p;
  }
  if (p >= n || text_[p] < '0' || text_[p] > '9') return false;
  // Accumulate as a negative number so that the signed minimum fits.
  std::int64_t value = 0;
  // A leading zero stands alone, as JSON requires; a digit after it is not part of this number.
  if (text_[p] == '0') {
    ++p;
  } else {
    constexpr std::int64_t kMin = INT64_MIN;
    while (p < n && text_[p] >= '0' && text_[p] <= '9') {
      const int digit = text_[p] - '0';
      // Checking before multiplying keeps value*10 from overflowing: kMin/10 is
      // -922337203685477580, and anything below it would pass the minimum after the multiply.
      if (value < kMin / 10) return false;
      value *= 10;
      // value - digit < kMin is tested as value < kMin + digit, which cannot overflow itself.
      if (value < kMin + digit) return false;
      value -= digit;
      ++p;
    }
  }
  // "1.5" or "2e3" fails here rather than being read as 1 or 2; pos_ is still before the number.
  if (p < n && (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E')) return false;
  if (!negative) {
    // "9223372036854775808" accumulates to exactly INT64_MIN, which has no positive counterpart.
    if (value == INT64_MIN) return false;
    value = -value;
  }
  out = value;
  pos_ = p;
  return true;
}

// Follows the JSON number grammar without converting; callers reach it through peek, which has
// skipped white space.
bool Cursor::skip_number() {
  std::size_t p = pos_;
  const std::size_t n = text_.size();
  auto digits = [&] {
    const std::size_t start = p;
    while (p < n && text_[p] >= '0' && text_[p] <= '9') ++p;
    return p > start;
  };
  if (p < n && text_[p] == '-') ++p;
  if (p < n && text_[p] == '0') {
    ++p;
  } else if (!digits()) {
    return false;
  }
  if (p < n && text_[p] == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digits()) return false;
  }
  pos_ = p;
  return true;
}

bool Cursor::read_hex4(char32_t& out) {
  // pos_ never passes the end, so this subtraction cannot wrap. For example, "00e9" gives 0xE9.
  if (text_.size() - pos_ < 4) return false;
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_ + i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return false;
  }
  pos_ += 4;
  out = v;
  return true;
}

// Reads a string. With `view` set, an escape-free string is answered as a view into the text
// and `out` is left alone; otherwise the decoded string goes to `out`.
bool Cursor::read_string_impl(std::string_view* view, std::string& out) {
  if (peek() != '"') return false;
  ++pos_;
  const std::size_t n = text_.size();
  // run marks the start of text not yet copied to out; copied records whether out has been cleared
  // for this string.
  std::size_t run = pos_;
  bool copied = false;
  auto flush = [&](std::size_t end) {
    if (!copied) {
      out.clear();
      copied = true;
    }
    out.append(text_.data() + run, end - run);
  };
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      // With no escape seen, the view points straight into the text and out keeps its old content.
      if (!copied && view != nullptr) {
        *view = text_.substr(run, pos_ - run);
      } else {
        flush(pos_);
        // The view points into out, so it stays valid only while the caller leaves that buffer
        // alone.
        if (view != nullptr) *view = out;
      }
      ++pos_;
      return true;
    }
    // Raw control characters must be escaped inside JSON strings.
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      // Multi-byte characters are checked by sequence length; a length of 0 refuses the text.
      const std::size_t len = text::utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return false;
      pos_ += len;
      continue;
    }
    // An escape.
    flush(pos_);
    // The escaped text has been flushed; the decoded character is appended after it.
    ++pos_;
    if (pos_ >= n) return false;
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone trailing surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default: return false;
    }
    // Copying resumes after the escape sequence.
    run = pos_;
  }
  // The text ended before the closing quotation mark.
  return false;
}

bool Cursor::read_string(std::string& out) { return read_string_impl(nullptr, out); }

bool Cursor::read_string_view(std::string_view& out, std::string& scratch) {
  return read_string_impl(&out, scratch);
}

bool Cursor::begin_object() {
  if (peek() != '{' || depth_ >= kMaxDepth) return false;
  ++pos_;
  ++depth_;
  return true;
}

int Cursor::next_member(bool first, std::string_view& key, std::string& scratch) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    // Balances the increment in begin_object.
    --depth_;
    return 0;
  }
  if (!first) {
    if (c != ',') return -1;
    ++pos_;
    if (peek() != '"') return -1;  // also refuses a trailing comma
  }
  if (!read_string_view(key, scratch)) return -1;
  if (peek() != ':') return -1;
  ++pos_;
  return 1;
}

bool Cursor::begin_array() {
  if (peek() != '[' || depth_ >= kMaxDepth) return false;
  ++pos_;
  ++depth_;
  return true;
}

int Cursor::next_element(bool first) {
  const char c = peek();
  if (c == ']') {
    ++pos_;
    // Balances the increment in begin_array.
    --depth_;
    return 0;
  }
  if (!first) {
    if (c != ',') return -1;
    ++pos_;
    if (peek() == ']') return -1;  // trailing comma
  }
  return 1;
}

// Starts from the current depth_, so a value nested in open containers counts toward the same
// limit.
bool Cursor::skip_value() { return skip_value_at(depth_); }

namespace {

// Scans a plain byte array whose '[' is at `p`: integers 0 to 255 (digits only, no leading
// zero), separated by commas, white space allowed between tokens. Answers the position after
// the ']', or null when the text is anything else. `store` receives each value.
template <class Store>
const char* scan_byte_array(const char* p, const char* const end, Store store) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  ++p;
  while (p < end && is_ws(*p)) ++p;
  // "[]" and "[ ]" are empty byte arrays.
  if (p < end && *p == ']') return p + 1;
  for (;;) {
    if (p == end || !is_digit(*p)) return nullptr;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    if (p < end && is_digit(*p)) {
      // "07" is refused, matching the JSON grammar.
      if (value == 0) return nullptr;  // a leading zero
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (p < end && is_digit(*p)) {
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
        // At most three digits: "256" fails on its value, "1000" on its fourth digit.
        if (value > 255 || (p < end && is_digit(*p))) return nullptr;
      }
    }
    store(static_cast<std::uint8_t>(value));
    if (p < end && *p == ',') {
      ++p;
      // A comma followed directly by a digit skips the white-space loop.
      if (p < end && is_digit(*p)) continue;
    } else {
      while (p < end && is_ws(*p)) ++p;
      if (p == end) return nullptr;
      if (*p == ']') return p + 1;
      if (*p != ',') return nullptr;
      ++p;
    }
    while (p < end && is_ws(*p)) ++p;
  }
}

}  // namespace

bool Cursor::read_byte_array(std::vector<std::uint8_t>& out) {
  out.clear();
  if (peek() != '[') return false;
  const char* const open = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  // A plain byte array ends at the first ']'. Its elements are at least a digit and a comma
  // each: never more than half of the text up to there.
  const void* close = std::memchr(open, ']', static_cast<std::size_t>(end - open));
  if (close == nullptr) return false;
  out.resize(static_cast<std::size_t>(static_cast<const char*>(close) - open) / 2 + 1);
  std::uint8_t* at = out.data();
  const char* after = scan_byte_array(open, end, [&at](std::uint8_t b) { *at++ = b; });
  // On failure pos_ has not moved, so the caller can reread the same array element by element.
  if (after == nullptr) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  pos_ = static_cast<std::size_t>(after - text_.data());
  return true;
}

bool Cursor::skip_value_at(int depth) {
  const char c = peek();
  switch (c) {
    case '"': {
      std::string_view v;
      std::string scratch;
      return read_string_view(v, scratch);
    }
    case '{': {
      // The same limit that begin_object applies.
      if (depth >= kMaxDepth) return false;
      ++pos_;
      std::string scratch;
      for (bool first = true;; first = false) {
        char d = peek();
        if (d == '}') {
          ++pos_;
          return true;
        }
        if (!first) {
          if (d != ',') return false;
          ++pos_;
          if (peek() != '"') return false;
        }
        std::string_view key;
        if (!read_string_view(key, scratch)) return false;
        if (peek() != ':') return false;
        ++pos_;
        if (!skip_value_at(depth + 1)) return false;
      }
    }
    case '[': {
      if (depth >= kMaxDepth) return false;
      // A picture's bytes come as megabytes of small integers: gone over without the general
      // walk. Any other array takes the general one.
      if (const char* after = scan_byte_array(text_.data() + pos_, text_.data() + text_.size(),
                                              [](std::uint8_t) {})) {
        pos_ = static_cast<std::size_t>(after - text_.data());
        return true;
      }
      // Falls back to the general walk from the '[' itself.
      ++pos_;
      for (bool first = true;; first = false) {
        char d = peek();
        if (d == ']') {
          ++pos_;
          return true;
        }
        if (!first) {
          if (d != ',') return false;
          ++pos_;
          if (peek() == ']') return false;
        }
        if (!skip_value_at(depth + 1)) return false;
      }
    }
    case 't': {
      bool b = false;
      return read_bool(b);
    }
    case 'f': {
      bool b = false;
      return read_bool(b);
    }
    case 'n': return consume_null();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
      return false;
  }
}

}  // namespace velmora::json

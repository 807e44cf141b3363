/*
 * Reads typed command arguments out of the JSON text of an arguments object. The constructor walks
 * the object once and records each member's value as an offset and length into the kept text. It
 * decodes plain byte arrays on the spot, and byte arrays delivered separately fill members written
 * as []. Each typed reader fetches the raw text by key, parses it into a Value and checks its kind
 * and range, so a failure names the value, as in invalid type: string "30", expected i64.
 */
#include "app/dispatch/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/json/cursor.h"

namespace velmora {

namespace {

// One parsed scalar, or the kind of a compound value, for reading and for error reasons.
struct Value {
  // kBad covers text that starts no known value or fails to read; describe names it a malformed
  // value.
  enum class Kind { kString, kInt, kUInt, kFloat, kBool, kNull, kSeq, kMap, kBad };
  Kind kind = Kind::kBad;
  std::string text;  // strings
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};

// Reads one non-number value at the cursor. Compound values are skipped and only named.
Value read_value(json::Cursor& c) {
  Value v;
  switch (c.peek()) {
    case '"': v.kind = c.read_string(v.text) ? Value::Kind::kString : Value::Kind::kBad; break;
    case 't':
    case 'f': v.kind = c.read_bool(v.b) ? Value::Kind::kBool : Value::Kind::kBad; break;
    case 'n': v.kind = c.consume_null() ? Value::Kind::kNull : Value::Kind::kBad; break;
    case '[': v.kind = c.skip_value() ? Value::Kind::kSeq : Value::Kind::kBad; break;
    case '{': v.kind = c.skip_value() ? Value::Kind::kMap : Value::Kind::kBad; break;
    default: break;
  }
  return v;
}

// Escapes only the quote, backslash, newline, carriage return and tab; every other byte, other
// control characters included, is copied unchanged.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

std::string format_float(double f) {
  // A whole finite value below 1e16 in magnitude keeps one decimal, so 5 prints as 5.0 and -3 as
  // -3.0.
  if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", f);
    return buf;
  }
  char buf[64];
  // Otherwise the lowest precision from 1 to 17 whose text reads back equal is used: 0.1 stops at
  // precision 1 as 0.1, and 1e20 as 1e+20. NaN never compares equal, so it falls back to this
  // %.17g text.
  std::snprintf(buf, sizeof buf, "%.17g", f);
  // Shortest form that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.*g", prec, f);
    if (std::strtod(tmp, nullptr) == f) return tmp;
  }
  return buf;
}

// Describes the value as the reason texts name it, e.g. `string "30"`, `integer `5``.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kString: return "string " + quote_debug(v.text);
    case Value::Kind::kInt: return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::kUInt: return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::kFloat: return "floating point `" + format_float(v.f) + "`";
    case Value::Kind::kBool: return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case Value::Kind::kNull: return "null";
    case Value::Kind::kSeq: return "sequence";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kBad: break;
  }
  return "malformed value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// Reads a number that did not fit the signed range: an unsigned integer or a float.
Value read_number(std::string_view raw) {
  // Text that is wholly an unsigned 64-bit integer, such as 18446744073709551615, becomes kUInt.
  // Anything else that began like a number, such as 1.5, -1e3 or a negative below the int64 range,
  // goes to strtod and becomes kFloat.
  Value v;
  std::uint64_t u = 0;
  const auto* end = raw.data() + raw.size();
  auto [p, ec] = std::from_chars(raw.data(), end, u);
  if (ec == std::errc() && p == end) {
    v.kind = Value::Kind::kUInt;
    v.u = u;
    return v;
  }
  v.kind = Value::Kind::kFloat;
  v.f = std::strtod(std::string(raw).c_str(), nullptr);
  return v;
}

// Parses the whole raw value text of one member.
Value parse_raw(std::string_view raw) {
  json::Cursor c(raw);
  const char k = c.peek();
  // A leading minus or digit marks a number. It is kInt only when read_int64 consumes the whole
  // text, so 12 is kInt, while 12.0 and 1e2 go on to read_number.
  if (k == '-' || (k >= '0' && k <= '9')) {
    Value v;
    if (c.read_int64(v.i) && c.at_end()) {
      v.kind = Value::Kind::kInt;
      return v;
    }
    return read_number(raw);
  }
  return read_value(c);
}

// Integer reading shared by i64, u32 and u8: answers the reason on failure.
template <class T>
std::expected<T, std::string> to_integer(const Value& v, std::string_view expected) {
  if (v.kind == Value::Kind::kInt) {
    // Both bounds are checked for kInt, and the upper one is compared as unsigned so it also holds
    // when T is unsigned. With u32, -1 and 4294967296 are both answered as invalid value; a float
    // or a string is answered as invalid type.
    if (v.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v.i > 0 && static_cast<std::uint64_t>(v.i) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(v.i);
  }
  if (v.kind == Value::Kind::kUInt) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(v.u);
  }
  return std::unexpected(invalid_type(v, expected));
}

// Reads a JSON array of integers of type T straight from the text.
template <class T>
std::expected<std::vector<T>, std::string> read_int_array(std::string_view raw,
                                                          std::string_view expected) {
  json::Cursor c(raw);
  // A non-array member is parsed whole only to name it in the reason, e.g. invalid type: map,
  // expected a sequence.
  if (c.peek() != '[') return std::unexpected(invalid_type(parse_raw(raw), "a sequence"));
  c.begin_array();
  std::vector<T> out;
  out.reserve(raw.size() / 4);
  for (bool first = true;; first = false) {
    const int step = c.next_element(first);
    if (step < 0) return std::unexpected(std::string("malformed sequence"));
    if (step == 0) break;
    std::int64_t n = 0;
    json::Cursor probe = c;
    // Fast path: an in-range integer followed directly by a comma or closing bracket is read on a
    // copy of the cursor, which then replaces the real one. Anything else falls through with the
    // cursor untouched.
    if (probe.read_int64(n) && n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (n <= 0 || static_cast<std::uint64_t>(n) <=
                       static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      const char after = probe.peek();
      if (after == ',' || after == ']') {
        c = probe;
        out.push_back(static_cast<T>(n));
        continue;
      }
    }
    // Slow path: find the element's text to name it in the reason.
    json::Cursor skip = c;
    skip.peek();
    const std::size_t vstart = skip.position();
    if (!skip.skip_value()) return std::unexpected(std::string("malformed sequence"));
    // The slow path either admits the element, when to_integer accepts its text, or stops at the
    // first bad one. For u8, the array [1,256] answers invalid value: integer `256`, expected u8.
    const Value v = parse_raw(raw.substr(vstart, skip.position() - vstart));
    auto r = to_integer<T>(v, expected);
    if (!r) return std::unexpected(r.error());
    out.push_back(*r);
    c = skip;
  }
  return out;
}

}  // namespace

Args::Args(std::string_view command, std::string_view json) : Args(command, json, {}) {}

Args::Args(std::string_view command, std::string_view json, ByteArrays read)
    : command_(command), json_(json) {
  json::Cursor c(json_);
  // Text that is not an object leaves no members, so every reader then answers missing.
  if (!c.begin_object()) return;
  std::string scratch;
  std::string_view key;
  for (bool first = true;; first = false) {
    const int step = c.next_member(first, key, scratch);
    // A malformed member list, like a value that cannot be skipped below, empties all three
    // tables, so the whole object reads as if it had no keys.
    if (step < 0) {
      members_.clear();
      byte_arrays_.clear();
      read_ahead_.clear();
      return;
    }
    if (step == 0) break;
    std::string k(key);
    const bool array = c.peek() == '[';
    const std::size_t start = c.position();
    std::vector<std::uint8_t> bytes;
    // A key given twice: the last one counts, as in a parsed object.
    if (json::Cursor probe = c; array && probe.read_byte_array(bytes)) {
      c = probe;
      // A member counts as read ahead only when it is written exactly as [] (two characters, so [
      // ] does not qualify), decodes to no bytes, and its key was delivered in read. Example:
      // {"img":[]} with read holding img -> {1,2,3} leaves byte_arrays_ holding img -> {1,2,3}
      // after the loop.
      const bool ahead = bytes.empty() && read.contains(k) && c.position() - start == 2;
      if (ahead) {
        read_ahead_.insert(k);
      } else {
        read_ahead_.erase(k);
      }
      byte_arrays_[k] = std::move(bytes);
    } else if (c.skip_value()) {
      // A later non-array value under the same key drops the earlier byte array, so readers see
      // only the last value.
      byte_arrays_.erase(k);
      read_ahead_.erase(k);
    } else {
      members_.clear();
      byte_arrays_.clear();
      read_ahead_.clear();
      return;
    }
    members_[std::move(k)] = {start, c.position() - start};
  }
  // Bytes are moved in only after the loop, so a key that a later duplicate turned into another
  // value is no longer in read_ahead_ and takes nothing.
  for (const std::string& k : read_ahead_) byte_arrays_[k] = std::move(read[k]);
}

std::optional<std::string_view> Args::raw(std::string_view key) const {
  const auto it = members_.find(std::string(key));
  if (it == members_.end()) return std::nullopt;
  if (read_ahead_.contains(it->first)) {
    // Its text stands in `json_` as "[]": written again for readers of other types.
    auto [text, fresh] = rebuilt_.try_emplace(it->first);
    // Built once per key and kept in rebuilt_. The bytes {7,255} give [7,255]. An empty list gives
    // [], because the trailing comma is removed only after a number was written.
    if (fresh) {
      text->second = "[";
      for (const std::uint8_t b : byte_arrays_.at(it->first)) {
        text->second += std::to_string(b);
        text->second += ',';
      }
      if (text->second.size() > 1) text->second.pop_back();
      text->second += ']';
    }
    return text->second;
  }
  return std::string_view(json_).substr(it->second.first, it->second.second);
}

std::string Args::missing(std::string_view key) const {
  // For key id of command load this gives: invalid args `id` for command `load`: command load
  // missing required key id.
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string Args::invalid(std::string_view key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

Args::Result<std::string> Args::string(std::string_view key) const {
  const auto r = raw(key);
  if (!r) return std::unexpected(missing(key));
  Value v = parse_raw(*r);
  if (v.kind != Value::Kind::kString)
    return std::unexpected(invalid(key, invalid_type(v, "a string")));
  return std::move(v.text);
}

Args::Result<std::optional<std::string>> Args::opt_string(std::string_view key) const {
  const auto r = raw(key);
  // The null test is on the raw text, so only a literal null counts. Any other value goes to the
  // required reader, which looks the key up again.
  if (!r || *r == "null") return std::optional<std::string>();
  auto s = string(key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Args::Result<std::int64_t> Args::i64(std::string_view key) const {
  const auto r = raw(key);
  if (!r) return std::unexpected(missing(key));
  auto n = to_integer<std::int64_t>(parse_raw(*r), "i64");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return *n;
}

Args::Result<std::optional<std::int64_t>> Args::opt_i64(std::string_view key) const {
  const auto r = raw(key);
  if (!r || *r == "null") return std::optional<std::int64_t>();
  auto n = i64(key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::int64_t>(*n);
}

Args::Result<std::uint32_t> Args::u32(std::string_view key) const {
  const auto r = raw(key);
  if (!r) return std::unexpected(missing(key));
  auto n = to_integer<std::uint32_t>(parse_raw(*r), "u32");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return *n;
}

Args::Result<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  const auto r = raw(key);
  if (!r || *r == "null") return std::optional<std::uint32_t>();
  auto n = u32(key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint32_t>(*n);
}

Args::Result<bool> Args::boolean(std::string_view key) const {
  const auto r = raw(key);
  if (!r) return std::unexpected(missing(key));
  const Value v = parse_raw(*r);
  if (v.kind != Value::Kind::kBool)
    return std::unexpected(invalid(key, invalid_type(v, "a boolean")));
  return v.b;
}

Args::Result<std::optional<bool>> Args::opt_bool(std::string_view key) const {
  const auto r = raw(key);
  if (!r || *r == "null") return std::optional<bool>();
  auto b = boolean(key);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

Args::Result<std::vector<std::int64_t>> Args::i64_array(std::string_view key) const {
  const auto r = raw(key);
  if (!r) return std::unexpected(missing(key));
  auto list = read_int_array<std::int64_t>(*r, "i64");
  if (!list) return std::unexpected(invalid(key, list.error()));
  return std::move(*list);
}

Args::Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
  // Pictures of megabytes come this way, read as the members were found; only an array that is
  // no plain byte array is read again, element by element, for the reason.
  if (const auto read = byte_arrays_.find(std::string(key)); read != byte_arrays_.end()) {
    // A member decoded in the constructor, or read ahead, is returned as a copy without looking at
    // its text.
    return read->second;
  }
  const auto r = raw(key);
  if (!r) return std::unexpected(missing(key));
  // This re-reads the text element by element, so a failure names the first offending element or
  // the non-array value.
  auto list = read_int_array<std::uint8_t>(*r, "u8");
  if (!list) return std::unexpected(invalid(key, list.error()));
  return std::move(*list);
}

}  // namespace velmora

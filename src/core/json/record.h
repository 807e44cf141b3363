#pragma once

// Records are declared once, as a table of fields, and read and written generically.
//
// Reading rules, the same for every record:
// - a record is a JSON object, or an array of its values in field order (fewer values leave the
//   rest at their defaults, more values fail);
// - keys match field names exactly; a key of no field is skipped with its value;
// - a key given twice fails; a required field that is missing fails;
// - null is accepted only by optional fields; integers are JSON integers in the signed 64-bit
//   range (no fraction, no exponent, not quoted).
// A missing field keeps the value the record's default member initialiser gave it.
//
// Records are written compact, members in field order, an absent optional as null.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/cursor.h"
#include "core/json/writer.h"

namespace velmora::json {

template <class R>
struct FieldDef {
  std::string_view name;
  bool (*read)(Cursor&, R&);
  void (*write)(std::string&, const R&);
  void (*write_pretty)(std::string&, const R&, int indent);
  bool required;
};

// Specialised for each record type with `static constexpr std::array<FieldDef<R>, N> fields`.
template <class R>
struct RecordDef;

template <class T>
concept Record = requires {
  RecordDef<T>::fields;
};

template <class T>
struct Codec;

template <Record R>
bool read_record(Cursor& c, R& r);
template <Record R>
void write_record(std::string& out, const R& r);
template <Record R>
void write_record_pretty(std::string& out, const R& r, int indent);

inline void newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
}

template <>
struct Codec<std::string> {
  static bool read(Cursor& c, std::string& v) { return c.read_string(v); }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static void write_pretty(std::string& out, const std::string& v, int) { write(out, v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Cursor& c, std::int64_t& v) { return c.read_int64(v); }
  static void write(std::string& out, std::int64_t v) { write_int(out, v); }
  static void write_pretty(std::string& out, std::int64_t v, int) { write(out, v); }
};

template <>
struct Codec<bool> {
  static bool read(Cursor& c, bool& v) { return c.read_bool(v); }
  static void write(std::string& out, bool v) { write_bool(out, v); }
  static void write_pretty(std::string& out, bool v, int) { write(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Cursor& c, std::optional<T>& v) {
    if (c.consume_null()) {
      v.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(c, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else write_null(out);
  }
  static void write_pretty(std::string& out, const std::optional<T>& v, int indent) {
    if (v) Codec<T>::write_pretty(out, *v, indent);
    else write_null(out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Cursor& c, std::vector<T>& v) {
    if (!c.begin_array()) return false;
    v.clear();
    for (bool first = true;; first = false) {
      const int step = c.next_element(first);
      if (step < 0) return false;
      if (step == 0) return true;
      T item{};
      if (!Codec<T>::read(c, item)) return false;
      v.push_back(std::move(item));
    }
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
  // An empty list stays "[]"; otherwise one element a line, two spaces deeper.
  static void write_pretty(std::string& out, const std::vector<T>& v, int indent) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      newline_indent(out, indent + 2);
      Codec<T>::write_pretty(out, v[i], indent + 2);
    }
    newline_indent(out, indent);
    out.push_back(']');
  }
};

template <Record R>
struct Codec<R> {
  static bool read(Cursor& c, R& v) { return read_record(c, v); }
  static void write(std::string& out, const R& v) { write_record(out, v); }
  static void write_pretty(std::string& out, const R& v, int indent) {
    write_record_pretty(out, v, indent);
  }
};

template <class>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};

// One row of a record's field table: `field<&Message::title>("title")`.
template <auto Member>
constexpr FieldDef<typename member_traits<decltype(Member)>::record> field(std::string_view name,
                                                                           bool required = false) {
  using R = typename member_traits<decltype(Member)>::record;
  using T = typename member_traits<decltype(Member)>::type;
  return FieldDef<R>{
      name,
      [](Cursor& c, R& r) { return Codec<T>::read(c, r.*Member); },
      [](std::string& out, const R& r) { Codec<T>::write(out, r.*Member); },
      [](std::string& out, const R& r, int indent) {
        Codec<T>::write_pretty(out, r.*Member, indent);
      },
      required,
  };
}

// The position of the field named exactly `key`, or -1.
template <Record R>
int match_field(std::string_view key) {
  const auto& fields = RecordDef<R>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

template <Record R>
bool read_record(Cursor& c, R& r) {
  const auto& fields = RecordDef<R>::fields;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> <= 64);
  std::uint64_t seen = 0;
  const char k = c.peek();
  if (k == '{') {
    if (!c.begin_object()) return false;
    std::string scratch;
    std::string_view key;
    for (bool first = true;; first = false) {
      const int step = c.next_member(first, key, scratch);
      if (step < 0) return false;
      if (step == 0) break;
      const int idx = match_field<R>(key);
      if (idx < 0) {
        if (!c.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) return false;
      seen |= bit;
      if (!fields[static_cast<std::size_t>(idx)].read(c, r)) return false;
    }
  } else if (k == '[') {
    if (!c.begin_array()) return false;
    std::size_t i = 0;
    for (bool first = true;; first = false) {
      const int step = c.next_element(first);
      if (step < 0) return false;
      if (step == 0) break;
      if (i >= fields.size()) return false;
      if (!fields[i].read(c, r)) return false;
      seen |= std::uint64_t{1} << i;
      ++i;
    }
  } else {
    return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) return false;
  }
  return true;
}

template <Record R>
void write_record(std::string& out, const R& r) {
  const auto& fields = RecordDef<R>::fields;
  out.push_back('{');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, fields[i].name);
    out.push_back(':');
    fields[i].write(out, r);
  }
  out.push_back('}');
}

// Pretty form: one member a line, two spaces an indentation level, ": " after each key, and no
// line end after the closing brace.
template <Record R>
void write_record_pretty(std::string& out, const R& r, int indent) {
  const auto& fields = RecordDef<R>::fields;
  if (fields.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    newline_indent(out, indent + 2);
    write_string(out, fields[i].name);
    out += ": ";
    fields[i].write_pretty(out, r, indent + 2);
  }
  newline_indent(out, indent);
  out.push_back('}');
}

// One whole JSON text holding exactly one record, with only white space around it.
template <Record R>
std::optional<R> read_document(std::string_view text) {
  Cursor c(text);
  R r{};
  if (!read_record(c, r) || !c.at_end()) return std::nullopt;
  return r;
}

// One whole JSON text holding exactly one array of records.
template <Record R>
std::optional<std::vector<R>> read_document_list(std::string_view text) {
  Cursor c(text);
  std::vector<R> list;
  if (!Codec<std::vector<R>>::read(c, list) || !c.at_end()) return std::nullopt;
  return list;
}

template <Record R>
std::string to_json(const R& r) {
  std::string out;
  write_record(out, r);
  return out;
}

template <Record R>
std::string to_json(const std::vector<R>& list) {
  std::string out;
  Codec<std::vector<R>>::write(out, list);
  return out;
}

}  // namespace velmora::json

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::json {

// A strict pull reader over one JSON text (RFC 8259). Every read either consumes a whole,
// well-formed value and returns true, or returns false and leaves the cursor unusable.
// It never builds a document: records read their fields straight out of the text.
class Cursor {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Cursor(std::string_view text) : text_(text) {}

  // Skips space, tab, line feed and carriage return.
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The next significant character, or '\0' at the end.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // True when only white space remains.
  bool at_end() {
    skip_ws();
    return pos_ == text_.size();
  }

  // Consumes `null` when it comes next.
  bool consume_null();

  bool read_string(std::string& out);
  // Reads a string, pointing `out` into the text when it holds no escapes, else into `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch);
  // A JSON integer in the signed 64-bit range; fractions and exponents are refused.
  bool read_int64(std::int64_t& out);
  bool read_bool(bool& out);
  // Reads an array of plain integers 0 to 255 (digits only, no sign, fraction or exponent) into
  // `out`, replacing its content, in one pass over the text. Anything else answers false; the
  // caller may then read the array again element by element to say why.
  bool read_byte_array(std::vector<std::uint8_t>& out);
  // Validates and skips any value, to the nesting limit.
  bool skip_value();

  // Object and array iteration. `begin_*` consumes the opening bracket; `next_*` answers 1 when
  // a member or element follows (for objects, the key and colon are consumed), 0 when the
  // closing bracket was consumed, -1 on a syntax error.
  bool begin_object();
  int next_member(bool first, std::string_view& key, std::string& scratch);
  bool begin_array();
  int next_element(bool first);
  // Leaves a container opened by `begin_*` once its last member or element was read.
  void leave() { --depth_; }

  std::size_t position() const { return pos_; }

 private:
  bool skip_number();
  bool read_hex4(char32_t& out);
  bool read_string_impl(std::string_view* view, std::string& out);
  bool skip_value_at(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace velmora::json

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at `s[0]`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s);

// The character at the start of `s`, which must not be empty. A well-formed sequence gives its
// scalar value and length; an ill-formed one gives U+FFFD and the length of its maximal
// ill-formed subpart (at least 1), the bytes one replacement character stands for.
struct Utf8Char {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool valid = false;
};
Utf8Char next_utf8_char(std::string_view s);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes Unicode white space from both ends. The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Replaces every ill-formed sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace velmora::text

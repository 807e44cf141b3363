#pragma once

// The text of a call that a page posts in pieces, read as the pieces arrive. A picture's bytes
// come as a JSON array of megabytes of digits; each plain byte array among the call's arguments
// is turned into bytes piece by piece, so that once the last piece is in, the command runs at
// once instead of after a pass over the whole text. What is kept of the text is the rest of it,
// each such array standing there as "[]"; Args takes the bytes in their place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/args.h"

namespace velmora::desktop {

class PieceReader {
 public:
  // The next piece of the text; pieces may break it anywhere.
  void take(std::string_view piece);

  // The characters taken so far.
  std::size_t taken() const { return taken_; }
  // The text without its byte arrays, and the arrays by key. Valid once the last piece is in.
  std::string& text() { return text_; }
  ByteArrays& byte_arrays() { return arrays_; }

 private:
  enum class Mode {
    kText,
    kString,
    kEscape,
    kKey,
    kKeyEscape,
    kArrayValue,   // a value (or the end of an empty array) comes next
    kArrayNumber,  // in a number
    kArrayNext,    // a comma or the end comes next
  };

  void text_char(char c);
  void array_char(char c);
  // The array being read turns out to be no plain byte array: its text so far is written out
  // and the text is read on from there as any other.
  void give_up_array();

  std::string text_;
  ByteArrays arrays_;
  std::size_t taken_ = 0;
  Mode mode_ = Mode::kText;
  // Open containers ('{' or '['), innermost last.
  std::string open_;
  // In an object: the next string is a key. After a key's ':' until its value starts: true.
  bool want_key_ = false;
  bool want_value_ = false;
  // The text of the last key read at depth 1 and 2, and whether it is plain (no escape).
  std::string key_;
  bool key_plain_ = true;
  std::string member_;
  // The depth of the arguments object, when one is open.
  std::size_t args_depth_ = 0;
  // The byte array being read: its values and the number being read.
  std::vector<std::uint8_t> bytes_;
  unsigned number_ = 0;
  bool array_empty_ = true;
};

}  // namespace velmora::desktop

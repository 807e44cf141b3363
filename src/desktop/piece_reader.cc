/*
 * Reads the posted call text piece by piece with a character state machine, keeping everything but
 * the byte arrays in text_. take runs a fast loop over whole "N," runs inside a piece and hands
 * every other character to array_char or text_char, chosen by mode_. text_char follows strings,
 * keys and nesting to spot an array that is the value of a plain-keyed member of the top-level
 * "args" object. array_char then collects its numbers, and on anything that is not a byte it calls
 * give_up_array, which writes back what was read so that text_char can go on.
 */
#include "desktop/piece_reader.h"

#include <utility>

namespace velmora::desktop {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Unsigned subtraction wraps for characters below '0', so one `> 9` test rejects every non-digit.
unsigned digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

}  // namespace

void PieceReader::take(std::string_view piece) {
  taken_ += piece.size();
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    if (mode_ == Mode::kArrayValue) {
      // The common run: "N," again and again, each read whole within the piece.
      while (end - p >= 4) {
        // With at least four characters left, a three-digit number and its comma can be checked
        // without reading past the piece. Shorter tails, a leading zero ("07,"), a value over 255
        // ("256,") or a number not ended by a comma fall back to array_char.
        unsigned value = digit(p[0]);
        if (value > 9) break;
        std::size_t length = 1;
        if (p[1] != ',') {
          const unsigned second = digit(p[1]);
          if (value == 0 || second > 9) break;
          value = value * 10 + second;
          length = 2;
          if (p[2] != ',') {
            const unsigned third = digit(p[2]);
            if (third > 9 || p[3] != ',') break;
            value = value * 10 + third;
            if (value > 255) break;
            length = 3;
          }
        }
        bytes_.push_back(static_cast<std::uint8_t>(value));
        array_empty_ = false;
        p += length + 1;
      }
      if (p == end) break;
    }
    const char c = *p++;
    switch (mode_) {
      case Mode::kArrayValue:
      case Mode::kArrayNumber:
      case Mode::kArrayNext: array_char(c); break;
      default: text_char(c); break;
    }
  }
}

void PieceReader::text_char(char c) {
  switch (mode_) {
    case Mode::kString:
      text_ += c;
      if (c == '\\') mode_ = Mode::kEscape;
      if (c == '"') mode_ = Mode::kText;
      return;
    case Mode::kEscape:
      text_ += c;
      mode_ = Mode::kString;
      return;
    case Mode::kKey:
      text_ += c;
      if (c == '"') {
        // An escaped key leaves member_ empty, so its value is never read as a byte array.
        member_ = key_plain_ ? key_ : std::string();
        mode_ = Mode::kText;
      } else if (c == '\\') {
        key_plain_ = false;
        mode_ = Mode::kKeyEscape;
      } else {
        key_ += c;
      }
      return;
    case Mode::kKeyEscape:
      text_ += c;
      mode_ = Mode::kKey;
      return;
    default: break;
  }
  if (is_ws(c)) {
    text_ += c;
    return;
  }
  if (want_value_) {
    want_value_ = false;
    // open_ does not hold this '{' yet, so size 1 means a member of the top-level object; once it
    // is pushed, the members of args sit at depth 2.
    if (c == '{' && open_.size() == 1 && member_ == "args") {
      args_depth_ = 2;
      arrays_.clear();  // a repeated "args": the last one counts
    }
    if (c == '[' && args_depth_ != 0 && open_.size() == args_depth_ && key_plain_ &&
        !member_.empty()) {
      // A member of the arguments that may be a byte array: its digits are not kept.
      mode_ = Mode::kArrayValue;
      bytes_.clear();
      array_empty_ = true;
      return;
    }
  }
  text_ += c;
  switch (c) {
    case '"':
      if (want_key_ && open_.size() <= 2) {
        mode_ = Mode::kKey;
        key_.clear();
        key_plain_ = true;
      } else {
        mode_ = Mode::kString;
      }
      want_key_ = false;
      return;
    case '{':
    case '[':
      open_ += c;
      want_key_ = c == '{';
      return;
    case '}':
    case ']':
      if (!open_.empty()) open_.pop_back();
      // Closing the args object, or anything around it, ends byte-array reading.
      if (open_.size() < args_depth_) args_depth_ = 0;
      want_key_ = false;
      return;
    case ',': want_key_ = !open_.empty() && open_.back() == '{'; return;
    case ':': want_value_ = !open_.empty() && open_.back() == '{'; return;
    default: want_key_ = false; return;
  }
}

void PieceReader::array_char(char c) {
  const auto end_array = [this] {
    // A member name that comes twice keeps its last array.
    arrays_[member_] = std::move(bytes_);
    bytes_ = {};
    text_ += "[]";
    mode_ = Mode::kText;
  };
  const auto push_number = [this] {
    bytes_.push_back(static_cast<std::uint8_t>(number_));
    array_empty_ = false;
  };
  switch (mode_) {
    case Mode::kArrayValue:
      if (is_ws(c)) return;
      if (digit(c) <= 9) {
        number_ = digit(c);
        mode_ = Mode::kArrayNumber;
        return;
      }
      // A ']' after a comma, as in "[1,]", is not a plain byte array and is given up.
      if (c == ']' && array_empty_) return end_array();
      break;
    case Mode::kArrayNumber:
      if (digit(c) <= 9) {
        // A leading zero ("07") or a value past 255 ("256") is not a plain byte.
        if (number_ == 0 || number_ * 10 + digit(c) > 255) break;
        number_ = number_ * 10 + digit(c);
        return;
      }
      if (c == ',') {
        push_number();
        mode_ = Mode::kArrayValue;
        return;
      }
      if (is_ws(c)) {
        push_number();
        mode_ = Mode::kArrayNext;
        return;
      }
      if (c == ']') {
        push_number();
        return end_array();
      }
      break;
    case Mode::kArrayNext:
      if (is_ws(c)) return;
      if (c == ',') {
        mode_ = Mode::kArrayValue;
        return;
      }
      if (c == ']') return end_array();
      break;
    default: break;
  }
  give_up_array();
  // The character that broke the array is then read as ordinary text.
  text_char(c);
}

void PieceReader::give_up_array() {
  text_ += '[';
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) text_ += ',';
    text_ += std::to_string(bytes_[i]);
  }
  // For "[1, 2 x", bytes hold 1 and 2 in kArrayNext, and "[1,2 " is written before 'x'. For
  // "[1,25x", kArrayNumber writes "[1," and then "25".
  if (mode_ == Mode::kArrayNext) {
    text_ += ' ';  // what kept the last number apart from what follows
  } else if (!bytes_.empty()) {
    text_ += ',';
  }
  if (mode_ == Mode::kArrayNumber) text_ += std::to_string(number_);
  bytes_ = {};
  // The array stays open in open_, so its closing ']' pops it as for any other array.
  open_ += '[';
  want_key_ = false;
  mode_ = Mode::kText;
}

}  // namespace velmora::desktop

// The reader of calls that come in pieces: the byte arrays among the arguments come out as bytes
// wherever the pieces break the text, and everything else is kept as text.

#include "desktop/piece_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {
namespace {

struct Read {
  std::string text;
  ByteArrays arrays;
};

// `text` taken in pieces of `size` characters (the whole text at once for 0).
Read read_in_pieces(std::string_view text, std::size_t size) {
  PieceReader reader;
  if (size == 0) size = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += size) reader.take(text.substr(at, size));
  EXPECT_EQ(reader.taken(), text.size());
  return {reader.text(), reader.byte_arrays()};
}

using Bytes = std::vector<std::uint8_t>;

TEST(PieceReaderTest, ByteArraysOfTheArgumentsComeOutAsBytesWhereverThePiecesBreak) {
  struct Case {
    std::string_view text;
    std::string_view kept;
    ByteArrays arrays;
  };
  const Case cases[] = {
      {R"({"cmd":"upload_avatar","args":{"bytes":[137,80,0,255,9,10,99],"filename":"a.png"}})",
       R"({"cmd":"upload_avatar","args":{"bytes":[],"filename":"a.png"}})",
       {{"bytes", Bytes{137, 80, 0, 255, 9, 10, 99}}}},
      // White space between the tokens, an empty array, two arrays, members before "cmd".
      {"{\"args\":{\"a\": [ 1 ,2\n,3 ] ,\"b\":[],\"c\":[7]},\"cmd\":\"x\"}",
       "{\"args\":{\"a\": [] ,\"b\":[],\"c\":[]},\"cmd\":\"x\"}",
       {{"a", Bytes{1, 2, 3}}, {"b", Bytes{}}, {"c", Bytes{7}}}},
      // Brackets and quotes inside strings are text; an escaped key is left to the reader of
      // the arguments.
      {R"({"cmd":"x","args":{"s":"[1,2]\"]","b\u0061":[1],"t":[4,5]}})",
       R"({"cmd":"x","args":{"s":"[1,2]\"]","b\u0061":[1],"t":[]}})",
       {{"t", Bytes{4, 5}}}},
      // Arrays elsewhere than among the arguments are text.
      {R"({"cmd":"x","args":{"o":{"b":[1,2]},"l":[[3]]},"z":[4]})",
       R"({"cmd":"x","args":{"o":{"b":[1,2]},"l":[[3]]},"z":[4]})",
       {}},
      {R"({"cmd":"x","other":{"b":[1,2]}})", R"({"cmd":"x","other":{"b":[1,2]}})", {}},
  };
  for (const Case& c : cases) {
    for (const std::size_t size : {0, 1, 2, 3, 5, 7}) {
      SCOPED_TRACE(std::string(c.text) + " in pieces of " + std::to_string(size));
      const Read read = read_in_pieces(c.text, size);
      EXPECT_EQ(read.text, c.kept);
      EXPECT_EQ(read.arrays, c.arrays);
    }
  }
}

TEST(PieceReaderTest, AnArrayThatIsNoByteArrayStaysText) {
  // Read as far as a byte array goes, then written back: the arguments' reader sees the text
  // (for its error or its other types) as the page sent it.
  const std::string_view arrays[] = {"[1,256]",     "[01]",  "[1,[2]]", "[-0,1,255]",
                                     "[1.5]",       "[1,]",  "[,1]",    "[1 2]",
                                     "[2,5,\"a\"]", "[999]", "[1,2,3",  "[25,6x]"};
  for (const std::string_view array : arrays) {
    const std::string text = R"({"cmd":"x","args":{"b":)" + std::string(array) + "}}";
    for (const std::size_t size : {0, 1, 2, 3, 4}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(size));
      const Read read = read_in_pieces(text, size);
      EXPECT_EQ(read.text, text);
      EXPECT_TRUE(read.arrays.empty());
    }
  }
  // White space inside a given-up array may go; the value stays the same.
  EXPECT_EQ(read_in_pieces(R"({"cmd":"x","args":{"b":[1 , 2 ,-3]}})", 2).text,
            R"({"cmd":"x","args":{"b":[1,2,-3]}})");
}

TEST(PieceReaderTest, AGreatArrayIsReadInPiecesOfTheSizeThePagesSend) {
  Bytes bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  }
  std::string text = R"({"cmd":"save_share_image","args":{"bytes":[)";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(bytes[i]);
  }
  text += R"(],"name":"p.png"}})";
  const Read read = read_in_pieces(text, 1 << 18);
  EXPECT_EQ(read.text, R"({"cmd":"save_share_image","args":{"bytes":[],"name":"p.png"}})");
  ASSERT_EQ(read.arrays.size(), 1u);
  EXPECT_EQ(read.arrays.at("bytes"), bytes);
}

}  // namespace
}  // namespace velmora::desktop

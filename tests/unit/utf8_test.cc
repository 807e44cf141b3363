/*
 * Tests the UTF-8 helpers in core/text: validation, reading the length or scalar of the first
 * character, encoding a code point, trimming Unicode White_Space from both ends, and replacing
 * ill-formed bytes. Most tests loop over tables under SCOPED_TRACE, so a failing row is named in
 * the output. The valid cases sit on each encoding-length boundary and just around the surrogate
 * range. The invalid ones cover overlong forms, surrogates, values above U+10FFFF, stray
 * continuation bytes and truncation. The reader and the replacer share one policy for how many
 * bytes an ill-formed sequence consumes.
 */
#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {
namespace {

using namespace std::string_view_literals;

// name labels the row in the trace. bytes is a string_view, so rows built with the sv suffix keep
// embedded NUL bytes.
struct ValidityCase {
  const char* name;
  std::string_view bytes;
  bool valid;
};

TEST(Utf8Validation, AcceptsWellFormedAndRefusesEverythingElse) {
  // Because of the sv suffix, "a\0b" stays three bytes long, and the validator must accept NUL
  // like any other ASCII byte.
  const std::vector<ValidityCase> cases = {
      {"empty", ""sv, true},
      {"ascii", "plain text"sv, true},
      {"embedded NUL", "a\0b"sv, true},
      {"two-byte minimum U+0080", "\xC2\x80"sv, true},
      {"two-byte e-acute", "\xC3\xA9"sv, true},
      {"three-byte minimum U+0800", "\xE0\xA0\x80"sv, true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF"sv, true},
      {"first after surrogates U+E000", "\xEE\x80\x80"sv, true},
      {"U+FFFF", "\xEF\xBF\xBF"sv, true},
      {"four-byte minimum U+10000", "\xF0\x90\x80\x80"sv, true},
      {"emoji", "\xF0\x9F\x98\x80"sv, true},
      {"maximum U+10FFFF", "\xF4\x8F\xBF\xBF"sv, true},
      {"mixed scripts", "Caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x8E\xB5"sv, true},

      {"overlong NUL C0 80", "\xC0\x80"sv, false},
      {"overlong C1 BF", "\xC1\xBF"sv, false},
      {"overlong three-byte E0 80 80", "\xE0\x80\x80"sv, false},
      {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF"sv, false},
      {"overlong four-byte F0 80 80 80", "\xF0\x80\x80\x80"sv, false},
      {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF"sv, false},
      {"high surrogate U+D800", "\xED\xA0\x80"sv, false},
      {"low surrogate U+DFFF", "\xED\xBF\xBF"sv, false},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80"sv, false},
      {"U+110000", "\xF4\x90\x80\x80"sv, false},
      {"F5 lead", "\xF5\x80\x80\x80"sv, false},
      {"five-byte form", "\xF8\x88\x80\x80\x80"sv, false},
      {"FE byte", "\xFE"sv, false},
      {"FF byte", "\xFF"sv, false},
      {"lone continuation 80", "\x80"sv, false},
      {"lone continuation BF after ascii", "ab\xBF"sv, false},
      {"truncated two-byte", "\xC3"sv, false},
      {"truncated three-byte", "\xE2\x82"sv, false},
      {"truncated four-byte", "\xF0\x9F\x98"sv, false},
      {"truncated at the end of text", "abc\xE2\x82"sv, false},
      {"truncated then ascii",
       "\xE2\x82"
       "a"sv,
       false},
      {"bad continuation", "\xC3\x28"sv, false},
      {"bad second continuation", "\xE2\x82\x28"sv, false},
      {"valid then invalid", "\xC3\xA9\xFF"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// The helper returns the byte count of a well-formed first character and ignores whatever follows
// it, so "\xE4\xB8\xAD\xFF" gives 3. Empty input, a stray continuation byte, a surrogate or a
// truncated sequence gives 0.
TEST(Utf8Validation, SequenceLengthLooksOnlyAtTheFirstCharacter) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"a\xFF"sv, 1},
      {"\xC3\xA9xyz"sv, 2},
      {"\xE4\xB8\xAD\xFF"sv, 3},
      {"\xF0\x9F\x98\x80\xF0"sv, 4},
      {""sv, 0},
      {"\x80"sv, 0},
      {"\xED\xA0\x80"sv, 0},
      {"\xF0\x9F\x98"sv, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length);
  }
}

// The character reader behind the cache's file-name rule and the replacement of bad bytes.
TEST(Utf8Validation, NextCharacterGivesTheScalarOrTheIllFormedSubpart) {
  // For ill-formed input, scalar is U+FFFD, valid is false, and length is how many bytes to skip.
  // "\xE0\xA0x" gives 2 because E0 A0 is a valid start of a three-byte character until the x
  // arrives.
  struct Case {
    std::string_view bytes;
    char32_t scalar;
    std::size_t length;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ab"sv, U'a', 1, true},
      {"\xC3\xA9x"sv, U'\u00E9', 2, true},
      {"\xE4\xB8\xAD"sv, U'\u4E2D', 3, true},
      {"\xF4\x8F\xBF\xBF"sv, U'\U0010FFFF', 4, true},
      {"\xFF"
       "a"sv,
       U'\uFFFD', 1, false},
      {"\x80\x80"sv, U'\uFFFD', 1, false},
      {"\xE0\xA0x"sv, U'\uFFFD', 2, false},  // truncated: both bytes go together
      {"\xF0\x90\x80"sv, U'\uFFFD', 3, false},
      {"\xE0\x80\x80"sv, U'\uFFFD', 1, false},      // overlong: the lead byte alone
      {"\xED\xA0\x80"sv, U'\uFFFD', 1, false},      // surrogate
      {"\xF4\x90\x80\x80"sv, U'\uFFFD', 1, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Utf8Char got = next_utf8_char(c.bytes);
    EXPECT_EQ(got.scalar, c.scalar);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(Utf8Encoding, AppendsTheShortestFormAtEveryLengthBoundary) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  const std::vector<Case> cases = {
      {0x00, "\0"sv},
      {0x7F, "\x7F"sv},
      {0x80, "\xC2\x80"sv},
      {0x7FF, "\xDF\xBF"sv},
      {0x800, "\xE0\xA0\x80"sv},
      {0xFFFF, "\xEF\xBF\xBF"sv},
      {0x10000, "\xF0\x90\x80\x80"sv},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    // The output starts with "x", so the check proves append_utf8 appends rather than overwrites.
    // The 0x00 row expects exactly one NUL byte.
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
    // Each encoding must also pass the validator, which ties the encoder and the checker to the
    // same rules.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// Every code point of the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Characters that look blank or are white space elsewhere (C isspace, older Unicode) but are not
// White_Space.
constexpr char32_t kNotWhiteSpace[] = {
    0x00,   0x08,   0x1C,   0x1F,   0x84,   0x86,   0x9F,   0x180E, 0x200B,
    0x200C, 0x200D, 0x2027, 0x202A, 0x205E, 0x2060, 0x3001, 0xFEFF,
};

// Two copies of the character must trim to nothing, and copies between the letters must survive,
// so only the ends are cut.
TEST(Utf8Trim, RemovesEachWhiteSpaceCharacterAtBothEnds) {
  for (const char32_t cp : kWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(is_unicode_white_space(cp));
    std::string ws;
    append_utf8(ws, cp);
    EXPECT_EQ(trim_unicode(ws + ws), "");
    EXPECT_EQ(trim_unicode(ws + "a" + ws + "b" + ws), "a" + ws + "b");
  }
}

TEST(Utf8Trim, KeepsCharactersThatAreNotWhiteSpace) {
  for (const char32_t cp : kNotWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(is_unicode_white_space(cp));
    std::string s;
    append_utf8(s, cp);
    // Wrapped in ASCII spaces, the expected result drops exactly one byte from each end, which
    // proves the character itself is kept even at the edge of the trimmed text.
    s = " " + s + "x" + s + " ";
    EXPECT_EQ(trim_unicode(s), s.substr(1, s.size() - 2));
  }
}

TEST(Utf8Trim, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // The rows marked "stays" show that a zero width space and a byte order mark are not trimmed,
  // even at the very ends.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only blanks", "   ", ""},
      {"ascii blanks and controls", "\t\n\v\f\r name \r\n", "name"},
      {"ideographic spaces", "\u3000\u674E\u96F7\u3000", "\u674E\u96F7"},
      {"no-break spaces", "\u00A0x\u00A0", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"tab and ideographic space mixed", "\t\u3000 x \u3000\t", "x"},
      {"inner white space stays", "a \u3000 b", "a \u3000 b"},
      {"zero width space stays", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"byte order mark stays", "\uFEFFx", "\uFEFFx"},
      // Continuation bytes 0x85 and 0xA0 must not be taken for NEL or NBSP.
      {"a-ogonek ends in byte 85", "\u0105x\u0105", "\u0105x\u0105"},
      {"a-grave ends in byte A0", "\u00E0x\u00E0", "\u00E0x\u00E0"},
      {"CJK ending in 80 80", "\u8000 ", "\u8000"},
      {"four-byte character at the end", " \U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode(c.in), c.out);
  }
}

TEST(Utf8Trim, AnswersAViewIntoTheInput) {
  const std::string s = "\u3000abc ";
  const std::string_view t = trim_unicode(s);
  // The result is a view into s, not a copy. The leading ideographic space takes three bytes, so
  // the view starts at offset 3 and covers "abc" once the trailing space is dropped.
  EXPECT_EQ(t.data(), s.data() + 3);
  EXPECT_EQ(t.size(), 3u);
}

}  // namespace
}  // namespace velmora::text

namespace velmora::text {
namespace {

TEST(ToValidUtf8, OneReplacementPerMaximalSubpart) {
  // r is the UTF-8 encoding of U+FFFD, and each maximal ill-formed subpart becomes one copy of it.
  // For "\xC0\xAF", C0 can never begin a valid sequence and AF is then a stray continuation byte,
  // which gives two copies.
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xE0\xA0"
       "b",
       "a" + r + "b"},                           // a truncated three-byte sequence
      {"\xF0\x90\x80", r},                       // a truncated four-byte sequence
      {"\xED\xA0\x80", r + r + r},               // a surrogate: each byte stands alone
      {"\xC0\xAF", r + r},                       // an overlong form
      {"\xE4\xB8\xAD\x80", "\xE4\xB8\xAD" + r},  // a stray continuation byte
  };
  // Valid input, including multi-byte characters, must come back byte for byte.
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out);
}

}  // namespace
}  // namespace velmora::text

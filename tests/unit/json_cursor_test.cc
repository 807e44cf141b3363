/*
 * Tests the strict JSON reader and writer in core/json on small test records whose fields are
 * listed in RecordDef specialisations. read_document fills a record from an object, matching keys
 * exactly, or from an array, matching values to field positions; read_document_list does the same
 * for an array of records. Unknown members are skipped but still fully checked. Duplicate keys,
 * trailing text and loose number or string forms make the whole read fail. Nesting is bounded by
 * Cursor::kMaxDepth, and text from write_string, write_int and to_json is read back to check that
 * nothing changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/cursor.h"
#include "core/json/record.h"
#include "core/json/writer.h"

namespace velmora {
namespace {

// One field of each kind the record tables know, with a nested record.
struct Inner {
  // Gives Probe a record-valued field, so one test covers both forms of a nested record: {"v":9}
  // and the array form [9].
  std::int64_t v = 0;
  // Defaulted equality lets EXPECT_EQ compare a whole decoded record, including
  // std::optional<Probe> results.
  bool operator==(const Inner&) const = default;
};

// Field positions here only matter through RecordDef below; in array form the values go in that
// order, n, s, o, list, b, inner.
struct Probe {
  std::int64_t n = 0;
  // A plain string field: the reject cases show that null, numbers and objects are refused here,
  // unlike for o.
  std::string s;
  // Optional text, the only string field for which null is accepted; null leaves it empty.
  std::optional<std::string> o;
  // Elements must each be a signed 64-bit integer; null or a string element makes the read fail.
  std::vector<std::int64_t> list;
  // Only the literals true and false are accepted: not 1, not "true", not True.
  bool b = false;
  // May be null, an object or an array; a bad value inside it fails the whole Probe.
  std::optional<Inner> inner;
  bool operator==(const Probe&) const = default;
};

// A record with a required member.
struct Keyed {
  // Marked required in RecordDef, so a missing id, a null id or only "ID" fails the read.
  std::int64_t id = 0;
  // Keeps the default "unnamed" when the member is absent, as the required-member cases check.
  std::string name = "unnamed";
  bool operator==(const Keyed&) const = default;
};

}  // namespace
}  // namespace velmora

// The specialisations live in velmora::json, so they sit outside the test's anonymous namespace
// and after the record types they name.
template <>
struct velmora::json::RecordDef<velmora::Inner> {
  static constexpr std::array fields = {field<&Inner::v>("v")};
};

template <>
struct velmora::json::RecordDef<velmora::Probe> {
  // This order sets both the array-form positions and the member order that to_json writes, as the
  // last test checks.
  static constexpr std::array fields = {
      field<&Probe::n>("n"),       field<&Probe::s>("s"), field<&Probe::o>("o"),
      field<&Probe::list>("list"), field<&Probe::b>("b"), field<&Probe::inner>("inner"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::Keyed> {
  // The second argument, true, makes id required; name has no flag, so it keeps its default when
  // absent.
  static constexpr std::array fields = {
      field<&Keyed::id>("id", true),
      field<&Keyed::name>("name"),
  };
};

namespace velmora {
namespace {

using namespace std::string_view_literals;
using json::read_document;

// Wraps middle in depth copies of open and close: nested("[", "]", 2) gives "[[]]", and
// nested(R"({"a":)", "}", 2, "0") gives {"a":{"a":0}}.
std::string nested(std::string_view open, std::string_view close, std::size_t depth,
                   std::string_view middle = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += middle;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// A default Probe with only n set, for cases that touch n alone.
Probe probe_n(std::int64_t n) {
  Probe p;
  p.n = n;
  return p;
}

struct AcceptCase {
  const char* name;
  std::string_view text;
  Probe expected;
};

TEST(StrictReader, AcceptsWellFormedDocuments) {
  Probe full;
  full.n = -3;
  full.s = "x";
  full.o = "v";
  full.list = {2, 3};
  full.b = true;
  full.inner = Inner{9};
  Probe with_s = probe_n(1);
  with_s.s = "x";

  // Keys are case-sensitive, so "N" and "S" count as unknown and their mistyped values are
  // skipped. An escaped key is decoded before matching. A short array leaves its later fields at
  // their defaults, and "-0" reads as 0.
  const std::vector<AcceptCase> cases = {
      {"empty object", "{}", Probe{}},
      {"empty array", "[]", Probe{}},
      {"white space everywhere", " \t\r\n{ \"n\" : 1 ,\n\t\"s\" :\r\n\"x\" }\n\t \r", with_s},
      {"members in any order", R"({"s":"x","n":1})", with_s},
      {"full object", R"({"n":-3,"s":"x","o":"v","list":[2,3],"b":true,"inner":{"v":9}})", full},
      {"full array form", R"([-3,"x","v",[2,3],true,{"v":9}])", full},
      {"nested record in array form", R"([-3,"x","v",[2,3],true,[9]])", full},
      {"short array form", R"([1,"x"])", with_s},
      {"optional null", R"({"o":null,"inner":null})", Probe{}},
      {"minus zero", R"({"n":-0})", probe_n(0)},
      {"signed minimum", R"({"n":-9223372036854775808})",
       probe_n(std::numeric_limits<std::int64_t>::min())},
      {"signed maximum", R"({"n":9223372036854775807})",
       probe_n(std::numeric_limits<std::int64_t>::max())},
      {"key in another letter case is not the field", R"({"N":"text","S":5})", Probe{}},
      {"escaped key names the field", R"({"\u006e":5})", probe_n(5)},
      {"unknown key with nested value skipped",
       R"({"zz":{"a":[1,{"b":null,"c":[true,false]}],"d":"\u00e9\n"},"n":2})", probe_n(2)},
      {"unknown key with any number form skipped",
       R"({"x":-0.0e+10,"y":1E-5,"z":123456789012345678901234567890,"w":0.5,"n":2})", probe_n(2)},
      {"unknown keys may repeat in skipped values", R"({"x":{"a":1,"a":2},"n":2})", probe_n(2)},
  };
  // ASSERT_TRUE inside the loop ends the whole test at the first refused case; SCOPED_TRACE names
  // that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_document<Probe>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected);
  }
}

struct RefuseCase {
  const char* name;
  std::string_view text;
};

// Every text must give no value. The cases cover a non-container top level, text after the value,
// white space other than space, tab, CR and LF, comments, stray commas, duplicate keys and wrong
// value types. They also cover strict number and string grammar inside skipped members.
TEST(StrictReader, RefusesMalformedDocuments) {
  // "too many array values" gives seven values for Probe's six fields; "duplicate key written with
  // an escape" counts as a duplicate because keys are compared after decoding.
  const std::vector<RefuseCase> cases = {
      {"empty text", ""},
      {"blank text", " \n\t"},
      {"null at top level", "null"},
      {"number at top level", "1"},
      {"string at top level", R"("x")"},
      {"bool at top level", "true"},
      {"text after the value", "{} x"},
      {"second value", "{}{}"},
      {"comma after the value", "{},"},
      {"NUL after the value", "{}\0"sv},
      {"form feed is not white space", "\f{}"},
      {"vertical tab is not white space", "{}\v"},
      {"no-break space is not white space", "\u00A0{}"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"line comment before", "// c\n{}"},
      {"block comment before", "/* c */{}"},
      {"comment after", "{} // c"},
      {"comment inside", R"({"n":1 /* c */})"},
      {"hash comment", "# c\n{}"},
      {"trailing comma in object", R"({"n":1,})"},
      {"trailing comma in array form", R"([1,])"},
      {"trailing comma in list", R"({"list":[1,]})"},
      {"trailing comma in skipped object", R"({"x":{"a":1,}})"},
      {"trailing comma in skipped array", R"({"x":[1,]})"},
      {"leading comma in object", "{,}"},
      {"leading comma in array", "[,]"},
      {"double comma", R"({"n":1,,"s":"x"})"},
      {"missing comma", R"({"n":1 "s":"x"})"},
      {"missing comma in list", R"({"list":[1 2]})"},
      {"missing colon", R"({"n" 1})"},
      {"single quotes", "{'n':1}"},
      {"bare key", "{n:1}"},
      {"number key", "{1:2}"},
      {"unterminated object", R"({"n":1)"},
      {"unterminated array", "[1"},
      {"mismatched brackets", R"({"n":1])"},
      {"value missing", R"({"n":})"},
      {"duplicate key", R"({"n":1,"n":1})"},
      {"duplicate key written with an escape", R"({"n":1,"\u006e":2})"},
      {"duplicate optional null", R"({"o":null,"o":null})"},
      {"too many array values", R"([1,"x",null,[],true,null,7])"},
      {"null for a text", R"({"s":null})"},
      {"null for an integer", R"({"n":null})"},
      {"null for a list", R"({"list":null})"},
      {"null for a bool", R"({"b":null})"},
      {"number for a bool", R"({"b":1})"},
      {"string for a bool", R"({"b":"true"})"},
      {"capitalised literal", R"({"b":True})"},
      {"truncated literal", R"({"b":tru})"},
      {"string in a list of integers", R"({"list":[1,"2"]})"},
      {"object for a text", R"({"s":{}})"},
      {"number for a text", R"({"s":1})"},
      {"bad nested record", R"({"inner":{"v":"1"}})"},
      {"bad value in skipped member", R"({"x":nul})"},
      {"bad string in skipped member", R"({"x":"\x"})"},
      {"bad key in skipped object", R"({"x":{"a"}})"},
      {"number key in skipped object", R"({"x":{1:2}})"},
      {"NaN in skipped member", R"({"x":NaN})"},
      {"Infinity in skipped member", R"({"x":Infinity})"},
      {"fraction without digits in skipped member", R"({"x":1.})"},
      {"exponent without digits in skipped member", R"({"x":1e})"},
      {"leading zero in skipped member", R"({"x":01})"},
      {"plus sign in skipped member", R"({"x":+1})"},
      {"lone minus in skipped member", R"({"x":-})"},
      {"leading dot in skipped member", R"({"x":.5})"},
      {"hex in skipped member", R"({"x":0x10})"},
      {"unterminated skipped array", R"({"x":[1,2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_document<Probe>(c.text).has_value()) << c.text;
  }
}

// Each value is tried as the n member, as the first array-form value and as the second list
// element. When expected is nullopt, all three reads must fail, so fractions, exponents, leading
// zeros, a plus sign and values outside int64 are refused everywhere.
TEST(StrictReader, IntegersAreSigned64BitJsonIntegersOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"7.0", std::nullopt},
      {"7.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"0e0", std::nullopt},
      {"-1.0", std::nullopt},
      {"\"7\"", std::nullopt},
      {"01", std::nullopt},
      {"-01", std::nullopt},
      {"00", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"7.", std::nullopt},
      {".5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    for (const std::string& text :
         {R"({"n":)" + std::string(c.value) + "}", "[" + std::string(c.value) + "]",
          R"({"list":[1,)" + std::string(c.value) + "]}"}) {
      SCOPED_TRACE(text);
      const auto got = read_document<Probe>(text);
      ASSERT_EQ(got.has_value(), c.expected.has_value());
      if (!got) continue;
      // For the list placement the result is 1 and then the value: "7" gives {1, 7}.
      if (text.starts_with(R"({"list")")) {
        EXPECT_EQ(got->list, (std::vector<std::int64_t>{1, *c.expected}));
      } else {
        EXPECT_EQ(got->n, *c.expected);
      }
    }
  }
}

TEST(StrictReader, StringEscapesAndEncoding) {
  struct Case {
    const char* name;
    std::string_view json;  // the string token as written
    // nullopt means the token must be refused in all four placements, including when it is only a
    // key or is skipped.
    std::optional<std::string_view> decoded;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")", "plain"sv},
      {"empty", R"("")", ""sv},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"sv},
      {"unicode escapes in both cases", R"("\u0041\u00e9\u00E9\u4e2d")", "A\u00E9\u00E9\u4E2D"sv},
      {"escaped NUL", R"("a\u0000b")", "a\0b"sv},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"sv},
      {"surrogate pair upper case", R"("\uD83D\uDE00")", "\U0001F600"sv},
      {"highest pair", R"("\udbff\udfff")", "\U0010FFFF"sv},
      {"escape next to raw text", R"("x\ty\u00e9z")", "x\ty\u00E9z"sv},
      {"raw UTF-8", "\"\u00E9\u4E2D\U0001F600\"", "\u00E9\u4E2D\U0001F600"sv},
      {"raw DEL", "\"\x7F\"", "\x7F"sv},
      {"raw line separator", "\"\u2028\"", "\u2028"sv},

      {"lone high surrogate", R"("\ud83d")", std::nullopt},
      {"lone low surrogate", R"("\ude00")", std::nullopt},
      {"high surrogate then letter", R"("\ud83dx")", std::nullopt},
      {"high surrogate then other escape", R"("\ud83d\u0041")", std::nullopt},
      {"two high surrogates", R"("\ud83d\ud83d")", std::nullopt},
      {"high surrogate then short escape", R"("\ud83d\n")", std::nullopt},
      {"short unicode escape", R"("\u12")", std::nullopt},
      {"non-hex unicode escape", R"("\u12g4")", std::nullopt},
      {"upper-case U escape", R"("\U0041")", std::nullopt},
      {"hex escape", R"("\x41")", std::nullopt},
      {"bell escape", R"("\a")", std::nullopt},
      {"single quote escape", R"("\'")", std::nullopt},
      {"backslash at the end", R"("abc\)", std::nullopt},
      {"unterminated", R"("abc)", std::nullopt},
      {"raw NUL", "\"a\0b\""sv, std::nullopt},
      {"raw control 01", "\"a\x01\"", std::nullopt},
      {"raw line feed", "\"a\nb\"", std::nullopt},
      {"raw tab", "\"\t\"", std::nullopt},
      {"raw control 1F", "\"\x1F\"", std::nullopt},
      {"invalid byte FF", "\"\xFF\"", std::nullopt},
      {"overlong", "\"\xC0\x80\"", std::nullopt},
      {"encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", std::nullopt},
      {"truncated sequence before the quote", "\"\xE2\x82\"", std::nullopt},
      {"lone continuation", "\"\x80\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same string as a field value, as an array value, as a skipped value and as a key.
    const std::string token(c.json);
    // The first two placements put the string in s: the array form sets n to 0 first. The last two
    // send it through the skip path and through key parsing, where only success or failure is
    // checked.
    const struct {
      std::string text;
      bool lands_in_s;
    } placements[] = {
        {R"({"s":)" + token + "}", true},
        {"[0," + token + "]", true},
        {R"({"x":[)" + token + "]}", false},
        {"{" + token + ":1}", false},
    };
    for (const auto& p : placements) {
      SCOPED_TRACE(p.text);
      const auto got = read_document<Probe>(p.text);
      ASSERT_EQ(got.has_value(), c.decoded.has_value());
      // Only the s placements can be compared; the skipped value and the unknown key are thrown
      // away.
      if (got && p.lands_in_s) {
        EXPECT_EQ(got->s, *c.decoded);
      }
    }
  }
}

TEST(StrictReader, DecodesStringsThroughTheCursorWithAndWithoutEscapes) {
  // A view may point into the text or into the scratch buffer; either way it must hold the
  // decoded string.
  std::string scratch = "stale";
  // One view is reused for both reads; each read must reset it to the new string.
  std::string_view view;
  json::Cursor plain(R"(  "abc" )");
  ASSERT_TRUE(plain.read_string_view(view, scratch));
  EXPECT_EQ(view, "abc");
  // White space after the closing quote does not keep at_end from being true.
  EXPECT_TRUE(plain.at_end());

  json::Cursor escaped(R"("a\nb")");
  ASSERT_TRUE(escaped.read_string_view(view, scratch));
  EXPECT_EQ(view, "a\nb");

  // read_string must replace the old contents of out, not append to them: "stale" becomes "".
  std::string out = "stale";
  json::Cursor into(R"("")");
  ASSERT_TRUE(into.read_string(out));
  EXPECT_EQ(out, "");
}

TEST(StrictReader, RequiredMembersAndDefaults) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<Keyed> expected;
  };
  const std::vector<Case> cases = {
      {"only the required member", R"({"id":4})", Keyed{4, "unnamed"}},
      {"both members", R"({"name":"n","id":4})", Keyed{4, "n"}},
      {"array form", "[4]", Keyed{4, "unnamed"}},
      {"required member missing", R"({"name":"n"})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"required member null", R"({"id":null})", std::nullopt},
      {"required member only under another case", R"({"ID":4})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the std::optional results directly also checks failure, since nullopt equals a
    // refused read.
    EXPECT_EQ(read_document<Keyed>(c.text), c.expected);
  }
}

// Each element may be an object or an array record. The outer value must be an array, and any bad
// element, a trailing comma or a second top-level value fails the whole list.
TEST(StrictReader, ReadsAListOfRecords) {
  EXPECT_EQ(json::read_document_list<Keyed>(R"( [ {"id":1}, [2,"b"] ] )"),
            (std::vector<Keyed>{{1, "unnamed"}, {2, "b"}}));
  EXPECT_EQ(json::read_document_list<Keyed>("[]"), std::vector<Keyed>{});
  for (const std::string_view bad :
       {"{}"sv, ""sv, "[{}]"sv, "[null]"sv, "[1]"sv, R"([{"id":1},])"sv, R"([{"id":1}] [])"sv}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(json::read_document_list<Keyed>(bad).has_value());
  }
}

TEST(StrictReaderBytes, ReadsPlainByteArraysInOnePass) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[0]", {0}},
      {"[0,255]", {0, 255}},
      {"[7,42,100,200,250]", {7, 42, 100, 200, 250}},
      {"[ 1 ,\n2,\t3\r\n]", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    json::Cursor cursor(c.text);
    // Filled with {9,9} first, so the check also proves read_byte_array replaces the contents
    // rather than appending.
    std::vector<std::uint8_t> out{9, 9};
    ASSERT_TRUE(cursor.read_byte_array(out)) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
    EXPECT_TRUE(cursor.at_end()) << c.text;
  }
  // The cursor stops right after the array, for the member that follows.
  json::Cursor member(R"([1,2],"next":3)");
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(member.read_byte_array(out));
  // peek shows the next character without using it, here the ',' before "next".
  EXPECT_EQ(member.peek(), ',');
}

// Stricter than integer fields: "[-0]" is refused too, so only the digits 0 to 255 with no leading
// zero pass.
TEST(StrictReaderBytes, RefusesAnythingButPlainIntegersUpTo255) {
  for (const std::string_view text :
       {"",        "[",      "[1",     "[1,",   "[1,]", "[,1]", "[1 2]", "[256]",
        "[1000]",  "[2550]", "[-1]",   "[-0]",  "[01]", "[00]", "[1.0]", "[1e2]",
        "[\"1\"]", "[null]", "[true]", "[[1]]", "{}",   "1",    "[1]]x"}) {
    json::Cursor cursor(text);
    std::vector<std::uint8_t> out;
    // A case counts as accepted only if the read succeeds and the text ends, so "[1]]x" fails
    // through at_end.
    EXPECT_FALSE(cursor.read_byte_array(out) && cursor.at_end()) << text;
  }
}

// With the record's own object as one level, this passes only if kMaxDepth allows at least 101
// levels.
TEST(StrictReaderDepth, ReasonableNestingInSkippedValuesIsAccepted) {
  const std::string arrays = R"({"x":)" + nested("[", "]", 100) + R"(,"n":1})";
  EXPECT_EQ(read_document<Probe>(arrays), probe_n(1));
  const std::string objects = R"({"x":)" + nested(R"({"a":)", "}", 100, "0") + R"(,"n":1})";
  EXPECT_EQ(read_document<Probe>(objects), probe_n(1));
}

// Record object plus inner arrays is exactly kMaxDepth levels and is accepted; one more level
// fails, for arrays and for objects alike.
TEST(StrictReaderDepth, LimitCountsTheRecordItself) {
  // The record's own object is one level; a skipped value may add the rest.
  const std::size_t inner = json::Cursor::kMaxDepth - 1;
  EXPECT_TRUE(read_document<Probe>(R"({"x":)" + nested("[", "]", inner) + "}").has_value());
  EXPECT_FALSE(read_document<Probe>(R"({"x":)" + nested("[", "]", inner + 1) + "}").has_value());
  EXPECT_TRUE(
      read_document<Probe>(R"({"x":)" + nested(R"({"a":)", "}", inner, "1") + "}").has_value());
  EXPECT_FALSE(
      read_document<Probe>(R"({"x":)" + nested(R"({"a":)", "}", inner + 1, "1") + "}").has_value());
}

// Each text nests 200000 levels, and every read must simply return no value. The list and inner
// cases check that the typed readers also hit the limit, not only skipping.
TEST(StrictReaderDepth, HugeNestingFailsCleanly) {
  constexpr std::size_t kHuge = 200000;
  const std::vector<std::string> texts = {
      R"({"x":)" + nested("[", "]", kHuge) + "}",
      R"({"x":)" + nested(R"({"a":)", "}", kHuge, "1") + "}",
      R"({"x":)" + std::string(kHuge, '['),
      nested("[", "]", kHuge),
      std::string(kHuge, '{'),
      R"({"list":)" + nested("[", "]", kHuge) + "}",
      R"({"inner":)" + nested("[", "]", kHuge) + "}",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(read_document<Probe>(texts[i]).has_value());
  }
  // Calls skip_value directly, with no record around it, so the limit applies to the cursor on its
  // own as well.
  const std::string bare = nested("[", "]", kHuge);
  json::Cursor c(bare);
  EXPECT_FALSE(c.skip_value());
}

TEST(StrictWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0"sv, R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0B", R"("\u000b")"},
      {"\x1B", R"("\u001b")"},
      {"\x1F", R"("\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"\u00E9\u4E2D\U0001F600", "\"\u00E9\u4E2D\U0001F600\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      {"</script>", R"("</script>")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    // The "prefix:" start checks that write_string appends after the existing text and does not
    // overwrite it.
    std::string out = "prefix:";
    json::write_string(out, c.in);
    EXPECT_EQ(out, "prefix:" + std::string(c.out));
  }
}

TEST(StrictWriter, WrittenStringsReadBackUnchanged) {
  std::string all;
  // Every ASCII code from 0 to 127, so every escape path the writer has is read back.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\u00E9\u4E2D\U0001F600\u2028";
  // Array form with n = 0 first, so the written string lands in s.
  std::string text = "[0,";
  json::write_string(text, all);
  text += "]";
  const auto got = read_document<Probe>(text);
  ASSERT_TRUE(got.has_value()) << text;
  EXPECT_EQ(got->s, all);
}

TEST(StrictWriter, Integers) {
  struct Case {
    std::int64_t v;
    std::string_view text;
  };
  // Both int64 extremes, including the minimum, whose magnitude does not fit in a positive int64.
  const std::vector<Case> cases = {
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_int(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(StrictWriter, RecordsAreCompactInFieldOrderWithNullForAbsentOptionals) {
  // Absent optionals are written as null and an empty list as [], with no spaces, in RecordDef
  // order.
  EXPECT_EQ(json::to_json(Probe{}), R"({"n":0,"s":"","o":null,"list":[],"b":false,"inner":null})");
  Probe p;
  p.n = -1;
  p.s = "a\"b";
  p.o = "";
  p.list = {1, -2};
  p.b = true;
  p.inner = Inner{3};
  const std::string text = json::to_json(p);
  EXPECT_EQ(text, R"({"n":-1,"s":"a\"b","o":"","list":[1,-2],"b":true,"inner":{"v":3}})");
  // to_json output must read back into an equal Probe, nested record and escaped quote included.
  EXPECT_EQ(read_document<Probe>(text), p);
}

}  // namespace
}  // namespace velmora

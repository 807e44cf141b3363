/*
 * Checks the record codec for messages, channels and library id lists. It covers three paths:
 * reading whole response bodies, reading one already-parsed message value, and writing lists back
 * as compact JSON. A record may arrive as an object with exactly named keys or as a positional
 * array in field order. Unknown object keys are skipped, while a wrong type, a duplicate key, a
 * missing id or malformed text rejects the whole body with one fixed error text. with_id and
 * full_message build the expected records, and kFullObject is both an accepted input and the exact
 * text write_message must produce for full_message.
 */
#include "core/records/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using namespace std::string_view_literals;

// Every rejected body in this file must carry this same text, whatever its fault, as the login
// answer test also expects.
constexpr std::string_view kDecodeError = "error decoding response body";

// Sets only the id; since id is the one required member, this is what a body holding nothing else
// decodes to.
Message with_id(std::int64_t id) {
  Message m;
  m.id = id;
  return m;
}

// Moves every field off its default, including a negative channel_id, an escaped quote, a newline
// and tab in the body, and non-ASCII text, so a field read from the wrong key or position cannot
// pass. Audio's five values follow its object key order: id, url, name, size, mime.
Message full_message() {
  Message m;
  m.id = 42;
  m.title = "Markets \"open\"";
  m.body = "**bold**\nline two\t\u00E9";
  m.link = "https://example.org/a?b=1&c=2";
  m.channel_id = -3;
  m.level = "urgent";
  m.type = "message";
  m.images = {"https://example.org/1.png", "https://example.org/2.png"};
  m.cover = "https://example.org/cover.png";
  m.audio = Audio{"a1", "https://example.org/a.mp3", "\u64AD\u62A5", 2048, "audio/mpeg"};
  m.is_recalled = true;
  m.created_at = "2024-05-01T08:00:00+08:00";
  return m;
}

// The pieces outside the raw strings are ordinary C++ literals, so their non-ASCII characters land
// as raw UTF-8 bytes, while the quote, newline and tab stay JSON escapes inside the raw strings.
// The writer therefore escapes quotes and control characters but emits other text unescaped.
constexpr std::string_view kFullObject =
    R"({"id":42,"title":"Markets \"open\"","body":"**bold**\nline two\t)"
    "\u00E9"
    R"(","link":"https://example.org/a?b=1&c=2","channel_id":-3,"level":"urgent",)"
    R"("type":"message","images":["https://example.org/1.png","https://example.org/2.png"],)"
    R"("cover":"https://example.org/cover.png","audio":{"id":"a1",)"
    R"("url":"https://example.org/a.mp3","name":")"
    "\u64AD\u62A5"
    R"(","size":2048,"mime":"audio/mpeg"},"is_recalled":true,)"
    R"("created_at":"2024-05-01T08:00:00+08:00"})";

// Level is the only field with a non-empty default, "normal", which default_message_level also
// returns; every other field is empty, none or false.
TEST(MessageRecord, DefaultsOfMissingKeys) {
  const Message m = with_id(7);
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.body, "");
  EXPECT_EQ(m.link, std::nullopt);
  EXPECT_EQ(m.channel_id, std::nullopt);
  EXPECT_EQ(m.level, "normal");
  EXPECT_EQ(default_message_level(), "normal");
  EXPECT_EQ(m.type, "");
  EXPECT_TRUE(m.images.empty());
  EXPECT_EQ(m.cover, std::nullopt);
  EXPECT_EQ(m.audio, std::nullopt);
  EXPECT_FALSE(m.is_recalled);
  EXPECT_EQ(m.created_at, "");
}

// The index is the field's position, 0 to 11, which is also its slot in the array form. A key
// differing only in letter case, in a trailing space or in word style, and the empty key, all give
// -1.
TEST(MessageRecord, MatchesKeysExactly) {
  const std::vector<std::pair<std::string_view, int>> cases = {
      {"id", 0},         {"title", 1}, {"body", 2},         {"link", 3},
      {"channel_id", 4}, {"level", 5}, {"type", 6},         {"images", 7},
      {"cover", 8},      {"audio", 9}, {"is_recalled", 10}, {"created_at", 11},
      {"Title", -1},     {"ID", -1},   {"title ", -1},      {"", -1},
      {"channelId", -1},
  };
  for (const auto& [key, index] : cases) {
    EXPECT_EQ(match_message_field(key), index) << key;
  }
}

// name feeds SCOPED_TRACE so a failing case is named in the output.
struct ListCase {
  const char* name;
  std::string body;
  std::vector<Message> expected;
};

TEST(MessageList, ReadsValidBodies) {
  Message titled = with_id(7);
  titled.title = "hello";
  // An explicit empty level is kept rather than replaced by the "normal" default.
  Message empty_level = with_id(7);
  empty_level.level = "";
  Message with_empty_audio = with_id(7);
  with_empty_audio.audio = Audio{};
  // An audio array shorter than five values takes defaults for the missing trailing ones, as a
  // short message array does.
  Message with_short_audio = with_id(7);
  with_short_audio.audio = Audio{"a1", "https://example.org/a.mp3", "", 0, ""};
  // An empty string for an optional gives an engaged empty value, unlike null, which gives none.
  Message with_link = with_id(7);
  with_link.link = "";

  // Ids reach exactly the signed 64-bit bounds. Object and array forms may be mixed in one list,
  // and element order is kept.
  const std::vector<ListCase> cases = {
      {"empty list", "[]", {}},
      {"white space and line breaks around", " \r\n\t[\n]\n ", {}},
      {"only an id", R"([{"id":7}])", {with_id(7)}},
      {"negative id", R"([{"id":-5}])", {with_id(-5)}},
      {"zero id", R"([{"id":0}])", {with_id(0)}},
      {"largest id",
       R"([{"id":9223372036854775807}])",
       {with_id(std::numeric_limits<std::int64_t>::max())}},
      {"smallest id",
       R"([{"id":-9223372036854775808}])",
       {with_id(std::numeric_limits<std::int64_t>::min())}},
      {"null optionals",
       R"([{"id":7,"link":null,"channel_id":null,"cover":null,"audio":null}])",
       {with_id(7)}},
      {"empty text for an optional", R"([{"link":"","id":7}])", {with_link}},
      {"empty level overrides the default", R"([{"id":7,"level":""}])", {empty_level}},
      {"key in another letter case ignored", R"([{"id":7,"Title":"x"}])", {with_id(7)}},
      {"unknown key with nested value ignored",
       R"([{"extra":{"a":[1,{"b":null}],"c":"d"},"id":7,"more":[[],{}]}])",
       {with_id(7)}},
      {"full object", "[" + std::string(kFullObject) + "]", {full_message()}},
      {"full array form",
       R"([[42,"Markets \"open\"","**bold**\nline two\t)"
       "\u00E9"
       R"(","https://example.org/a?b=1&c=2",-3,"urgent","message",)"
       R"(["https://example.org/1.png","https://example.org/2.png"],)"
       R"("https://example.org/cover.png",["a1","https://example.org/a.mp3",")"
       "\u64AD\u62A5"
       R"(",2048,"audio/mpeg"],true,"2024-05-01T08:00:00+08:00"]])",
       {full_message()}},
      {"short array form", R"([[7,"hello"]])", {titled}},
      {"object and array forms mixed, order kept",
       R"([{"id":2},[1],{"id":3}])",
       {with_id(2), with_id(1), with_id(3)}},
      {"audio as empty object", R"([{"id":7,"audio":{}}])", {with_empty_audio}},
      {"audio as empty array", R"([{"id":7,"audio":[]}])", {with_empty_audio}},
      {"audio as short array",
       R"([{"id":7,"audio":["a1","https://example.org/a.mp3"]}])",
       {with_short_audio}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_message_list(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(*got, c.expected);
  }
}

// Null is refused for title, body, level, type, created_at, images and is_recalled but accepted
// for link, channel_id, cover and audio. Integers must be integer tokens, so 7.0 and 7e0 fail
// though their value is whole. Array forms may not exceed their field count: thirteen values for a
// message's twelve, six for audio's five. An empty inner array fails because it has no id, and a
// duplicate key fails even when both values agree.
TEST(MessageList, RejectsTheWholeBodyOnAnyFault) {
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"empty body", ""},
      {"object instead of array", R"({})"},
      {"single message object", R"({"id":7})"},
      {"null body", "null"},
      {"string body", R"("[]")"},
      {"text after the array", R"([{"id":7}] x)"},
      {"second array", "[][]"},
      {"trailing comma", R"([{"id":7},])"},
      {"null element", "[null]"},
      {"number element", "[7]"},
      {"text element", R"(["x"])"},
      {"missing id", R"([{"title":"x"}])"},
      {"missing id in a later element", R"([{"id":1},{"title":"no id"}])"},
      {"id as fraction", R"([{"id":7.0}])"},
      {"id as exponent", R"([{"id":7e0}])"},
      {"id as string", R"([{"id":"7"}])"},
      {"id above the signed range", R"([{"id":9223372036854775808}])"},
      {"id below the signed range", R"([{"id":-9223372036854775809}])"},
      {"id null", R"([{"id":null}])"},
      {"id true", R"([{"id":true}])"},
      {"title null", R"([{"id":7,"title":null}])"},
      {"body null", R"([{"id":7,"body":null}])"},
      {"level null", R"([{"id":7,"level":null}])"},
      {"type null", R"([{"id":7,"type":null}])"},
      {"created_at null", R"([{"id":7,"created_at":null}])"},
      {"title as number", R"([{"id":7,"title":1}])"},
      {"link as number", R"([{"id":7,"link":5}])"},
      {"cover as bool", R"([{"id":7,"cover":false}])"},
      {"channel_id quoted", R"([{"id":7,"channel_id":"3"}])"},
      {"channel_id fraction", R"([{"id":7,"channel_id":1.5}])"},
      {"images null", R"([{"id":7,"images":null}])"},
      {"images element a number", R"([{"id":7,"images":[1]}])"},
      {"images element null", R"([{"id":7,"images":["a",null]}])"},
      {"images as string", R"([{"id":7,"images":"a"}])"},
      {"is_recalled as number", R"([{"id":7,"is_recalled":0}])"},
      {"is_recalled null", R"([{"id":7,"is_recalled":null}])"},
      {"audio as text", R"([{"id":7,"audio":"x"}])"},
      {"audio as number", R"([{"id":7,"audio":5}])"},
      {"audio id as number", R"([{"id":7,"audio":{"id":12}}])"},
      {"audio size fraction", R"([{"id":7,"audio":{"size":1024.5}}])"},
      {"audio with six values", R"([{"id":7,"audio":["","","",0,"",""]}])"},
      {"same key twice", R"([{"id":7,"id":7}])"},
      {"same optional key twice", R"([{"id":7,"link":null,"link":null}])"},
      {"empty inner array", "[[]]"},
      {"inner array of thirteen values",
       R"([[1,"","",null,null,"normal","",[],null,null,false,"",1]])"},
      {"inner array with a wrong type", R"([[7,null]])"},
  };
  // ASSERT_FALSE ends the case before got.error() could be read from a success value.
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const auto got = read_message_list(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error(), kDecodeError);
  }
}

// Empty optionals are written as null rather than omitted, and the default level is written out.
// Each object therefore has all twelve keys in field order, with no spaces.
TEST(MessageList, WritesCompactObjectsInFieldOrder) {
  EXPECT_EQ(write_message({}), "[]");
  EXPECT_EQ(write_message({with_id(7)}),
            R"([{"id":7,"title":"","body":"","link":null,"channel_id":null,"level":"normal",)"
            R"("type":"","images":[],"cover":null,"audio":null,"is_recalled":false,)"
            R"("created_at":""}])");
  EXPECT_EQ(write_message({full_message(), with_id(-1)}),
            "[" + std::string(kFullObject) + "," +
                R"({"id":-1,"title":"","body":"","link":null,"channel_id":null,)"
                R"("level":"normal","type":"","images":[],"cover":null,"audio":null,)"
                R"("is_recalled":false,"created_at":""}])");
}

TEST(MessageList, WrittenListsReadBackEqual) {
  Message tricky = full_message();
  // The title holds a NUL, control bytes, a quote, a backslash, U+2028 and a four-byte character;
  // the string_view literal keeps the NUL and the bytes after it, which a plain char pointer would
  // cut off.
  tricky.title = std::string("nul\0 ctl\x01\x1f quote\" back\\ sep\u2028 emoji\U0001F600"sv);
  tricky.images = {};
  tricky.audio = Audio{};
  // The int64 minimum checks that the writer emits the most negative channel_id in full and the
  // reader takes it back.
  tricky.channel_id = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::vector<Message>> lists = {
      {},
      {with_id(7)},
      {full_message(), tricky, with_id(0)},
  };
  for (const auto& list : lists) {
    const std::string text = write_message(list);
    SCOPED_TRACE(text);
    // read_message_list returns an expected, so the comparison with a plain vector holds only when
    // decoding succeeded with equal contents.
    EXPECT_EQ(read_message_list(text), list);
  }
}

// read_message_value takes a value already parsed by nlohmann::json and reports failure as nullopt
// instead of an error text, with the same field rules as the list reader. Parsing
// 9223372036854775808 yields an unsigned integer value, so the range check has to cover that type
// too.
TEST(MessageValue, DecodesAParsedEventByTheSameRules) {
  Message with_empty_audio = with_id(7);
  with_empty_audio.audio = Audio{};
  Message titled = with_id(7);
  titled.title = "t";
  struct Case {
    const char* name;
    std::string_view json;
    std::optional<Message> expected;
  };
  const std::vector<Case> cases = {
      {"only an id", R"({"id":7})", with_id(7)},
      {"smallest id", R"({"id":-9223372036854775808})",
       with_id(std::numeric_limits<std::int64_t>::min())},
      {"array form", R"([7,"t"])", titled},
      {"full message", kFullObject, full_message()},
      {"null audio gives none", R"({"id":7,"audio":null})", with_id(7)},
      {"empty audio object", R"({"id":7,"audio":{}})", with_empty_audio},
      {"unknown member ignored", R"({"id":7,"kind":{"x":[1]}})", with_id(7)},
      {"missing id", R"({"title":"x"})", std::nullopt},
      {"id as fraction", R"({"id":7.0})", std::nullopt},
      {"id as string", R"({"id":"7"})", std::nullopt},
      {"id above the signed range", R"({"id":9223372036854775808})", std::nullopt},
      {"title null", R"({"id":7,"title":null})", std::nullopt},
      {"audio id as number", R"({"id":7,"audio":{"id":12}})", std::nullopt},
      {"audio as text", R"({"id":7,"audio":"x"})", std::nullopt},
      {"null value", "null", std::nullopt},
      {"string value", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_message_value(nlohmann::json::parse(c.json)), c.expected);
  }
}

TEST(MessageValue, RefusesATextThatIsNotUtf8) {
  // The value is built in code rather than parsed, so the 0xFF byte never meets the parser's UTF-8
  // check; the reader must check the text itself.
  nlohmann::json value = {{"id", 7}, {"title", std::string("\xFF")}};
  EXPECT_EQ(read_message_value(value), std::nullopt);
}

// Channels have four fields, id, name, sort_order and message_count, taken by name from objects or
// by position from arrays of up to four values. Only id is required; the others default to empty
// or zero, and null or fractional values are refused.
TEST(ChannelList, ReadsAndRejects) {
  const Channel finance{1, "\u8D22\u7ECF", 2, 10};
  struct Case {
    const char* name;
    std::string_view body;
    std::optional<std::vector<Channel>> expected;
  };
  const std::vector<Case> cases = {
      {"object form",
       R"([{"id":1,"name":")"
       "\u8D22\u7ECF"
       R"(","sort_order":2,"message_count":10}])",
       std::vector<Channel>{finance}},
      {"array form",
       R"([[1,")"
       "\u8D22\u7ECF"
       R"(",2,10]])",
       std::vector<Channel>{finance}},
      {"only an id", R"([{"id":5}])", std::vector<Channel>{{5, "", 0, 0}}},
      {"unknown key ignored", R"([{"id":5,"icon":{"x":1}}])", std::vector<Channel>{{5, "", 0, 0}}},
      {"empty list", "[]", std::vector<Channel>{}},
      {"empty inner array", "[[]]", std::nullopt},
      {"five values", R"([[1,"a",2,3,4]])", std::nullopt},
      {"missing id", R"([{"name":"x"}])", std::nullopt},
      {"name null", R"([{"id":1,"name":null}])", std::nullopt},
      {"sort_order null", R"([{"id":1,"sort_order":null}])", std::nullopt},
      {"message_count fraction", R"([{"id":1,"message_count":1.0}])", std::nullopt},
      {"same key twice", R"([{"id":1,"id":1}])", std::nullopt},
      {"object body", R"({"id":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_channel_list(c.body);
    // An engaged expectation means the body must decode to that list; otherwise it must fail with
    // the shared error text.
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), kDecodeError);
    }
  }
}

TEST(ChannelList, WritesAndReadsBack) {
  // Negative ids and counts are written as given, and the quote in the name is written escaped.
  const std::vector<Channel> list = {{1, "a\"b", 2, 3}, {-4, "", 0, -1}};
  const std::string text = write_channels(list);
  EXPECT_EQ(text, R"([{"id":1,"name":"a\"b","sort_order":2,"message_count":3},)"
                  R"({"id":-4,"name":"","sort_order":0,"message_count":-1}])");
  EXPECT_EQ(read_channel_list(text), list);
  EXPECT_EQ(write_channels({}), "[]");
}

// Library ids hold two integer lists, saved and later, given as an object with those keys or as an
// array of exactly two lists. A missing key gives an empty list, but null, quoted, fractional or
// null elements, duplicate keys and a third list are refused.
TEST(LibraryIdsRecord, ReadsAndRejects) {
  struct Case {
    const char* name;
    std::string_view body;
    std::optional<LibraryIds> expected;
  };
  const std::vector<Case> cases = {
      {"both lists", R"({"saved":[1,2],"later":[3]})", LibraryIds{{1, 2}, {3}}},
      {"empty object", "{}", LibraryIds{}},
      {"only later", R"({"later":[-9]})", LibraryIds{{}, {-9}}},
      {"array form", "[[1],[2]]", LibraryIds{{1}, {2}}},
      {"unknown key ignored", R"({"saved":[1],"other":{"x":[1,2]}})", LibraryIds{{1}, {}}},
      {"saved null", R"({"saved":null})", std::nullopt},
      {"later element quoted", R"({"later":["1"]})", std::nullopt},
      {"element fraction", R"({"saved":[1.5]})", std::nullopt},
      {"element null", R"({"saved":[null]})", std::nullopt},
      {"same key twice", R"({"saved":[],"saved":[]})", std::nullopt},
      {"three array values", "[[1],[2],[3]]", std::nullopt},
      {"null body", "null", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_library_ids(c.body);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), kDecodeError);
    }
  }
}

TEST(LibraryIdsRecord, WritesAndReadsBack) {
  // Both keys are always written, even when their lists are empty.
  EXPECT_EQ(write_library_ids({}), R"({"saved":[],"later":[]})");
  const LibraryIds ids{{1, -2}, {std::numeric_limits<std::int64_t>::max()}};
  const std::string text = write_library_ids(ids);
  // The int64 maximum is written in full digits and reads back unchanged.
  EXPECT_EQ(text, R"({"saved":[1,-2],"later":[9223372036854775807]})");
  EXPECT_EQ(read_library_ids(text), ids);
}

}  // namespace
}  // namespace velmora

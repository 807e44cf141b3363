/*
 * Checks three readers of one audio record against a shared table of cases: one reads inside a
 * message-list answer, one from a parsed nlohmann value, and one from stored column text. Each
 * case is classed as audio, null or bad, because each reader treats null and bad text in its own
 * way. Further tests fix the number and text rules of the parsed-value reader and the
 * whole-document rules of the stored reader. Others check exact key matching and the writer's
 * compact output, which both readers must read back to an equal record.
 */
#include "core/records/audio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/message.h"

namespace velmora {
namespace {

using namespace std::string_view_literals;

const Audio kFull{"a1", "https://example.org/a.mp3", "\u64AD\u62A5", 1024, "audio/mpeg"};

// What one audio value is, independent of where it is read from. Each reader then answers it in
// its own way:
//              in a service answer     as a parsed value     as the stored column text
//   kAudio     that Audio              that Audio            that Audio
//   kNull      no audio                failure               no audio
//   kBad       whole answer rejected   failure               no audio
enum class Kind { kAudio, kNull, kBad };

struct Case {
  const char* name;
  std::string_view text;
  Kind kind;
  // Only compared for kAudio cases.
  Audio audio = {};
  bool parsed_value_applies = true;  // false where a parsed value cannot hold the text
};

const std::vector<Case>& cases() {
  // The table is built once and shared by the three reader tests. Sizes must be integers within
  // int64: 9223372036854775807 is accepted, one more is bad, and 1e3 is bad although whole.
  static const std::vector<Case> table = {
      {"empty object", "{}", Kind::kAudio, Audio{}},
      {"empty array", "[]", Kind::kAudio, Audio{}},
      {"full object",
       R"({"id":"a1","url":"https://example.org/a.mp3","name":")"
       "\u64AD\u62A5"
       R"(","size":1024,"mime":"audio/mpeg"})",
       Kind::kAudio, kFull},
      {"members in another order",
       R"({"mime":"audio/mpeg","size":1024,"name":")"
       "\u64AD\u62A5"
       R"(","url":"https://example.org/a.mp3","id":"a1"})",
       Kind::kAudio, kFull},
      {"full array",
       R"(["a1","https://example.org/a.mp3",")"
       "\u64AD\u62A5"
       R"(",1024,"audio/mpeg"])",
       Kind::kAudio, kFull},
      {"short array", R"(["a1","https://example.org/a.mp3"])", Kind::kAudio,
       Audio{"a1", "https://example.org/a.mp3", "", 0, ""}},
      {"negative size", R"({"size":-1})", Kind::kAudio, Audio{"", "", "", -1, ""}},
      {"largest size", R"({"size":9223372036854775807})", Kind::kAudio,
       Audio{"", "", "", std::numeric_limits<std::int64_t>::max(), ""}},
      {"unknown member ignored", R"({"duration":12.5,"id":"a","waveform":[1,[2]]})", Kind::kAudio,
       Audio{"a", "", "", 0, ""}},
      {"key in another letter case ignored", R"({"ID":"a","Size":"x"})", Kind::kAudio, Audio{}},

      {"null", "null", Kind::kNull},

      {"text", R"("x")", Kind::kBad},
      {"number", "12", Kind::kBad},
      {"true", "true", Kind::kBad},
      {"id as number", R"({"id":12})", Kind::kBad},
      {"id null", R"({"id":null})", Kind::kBad},
      {"url null", R"({"url":null})", Kind::kBad},
      {"size null", R"({"size":null})", Kind::kBad},
      {"size fraction", R"({"size":1024.5})", Kind::kBad},
      {"size exponent", R"({"size":1e3})", Kind::kBad},
      {"size quoted", R"({"size":"1024"})", Kind::kBad},
      {"size above the signed range", R"({"size":9223372036854775808})", Kind::kBad},
      {"mime as bool", R"({"mime":false})", Kind::kBad},
      {"six array values", R"(["","","",0,"",""])", Kind::kBad},
      {"wrong type in array form", R"([1])", Kind::kBad},
      {"same key twice", R"({"id":"a","id":"a"})", Kind::kBad, {}, false},
  };
  return table;
}

TEST(AudioReaders, InsideAServiceAnswer) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The case text becomes the audio member of a one-message list, so a bad value makes the whole
    // list fail, not just that message.
    const std::string body = R"([{"id":1,"audio":)" + std::string(c.text) + "}]";
    const auto got = read_message_list(body);
    if (c.kind == Kind::kBad) {
      ASSERT_FALSE(got.has_value()) << body;
      EXPECT_EQ(got.error(), "error decoding response body");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << body;
    ASSERT_EQ(got->size(), 1u);
    // In an answer, null means no audio rather than an error.
    const std::optional<Audio> expected = c.kind == Kind::kAudio ? std::optional<Audio>(c.audio)
                                                                 : std::nullopt;
    EXPECT_EQ(got->front().audio, expected);
  }
}

TEST(AudioReaders, FromAParsedValue) {
  for (const auto& c : cases()) {
    // Skipped where a parsed object cannot show that a key came twice in the text.
    if (!c.parsed_value_applies) continue;
    SCOPED_TRACE(c.name);
    const auto got = read_audio_value(nlohmann::json::parse(c.text));
    if (c.kind == Kind::kAudio) {
      EXPECT_EQ(got, c.audio);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(AudioReaders, FromAParsedValueRefusesNumbersTheTextReaderRefuses) {
  // Built values, not parsed ones: a float that holds a whole number and an unsigned beyond the
  // signed range.
  EXPECT_EQ(read_audio_value(nlohmann::json{{"size", 7.0}}), std::nullopt);
  EXPECT_EQ(read_audio_value(nlohmann::json{{"size", std::uint64_t{1} << 63}}), std::nullopt);
  // A signed integer of the same value is accepted, so only the stored number type makes the
  // difference above.
  EXPECT_EQ(read_audio_value(nlohmann::json{{"size", std::int64_t{7}}}),
            (Audio{"", "", "", 7, ""}));
  // Invalid UTF-8 in a built string is refused too.
  EXPECT_EQ(read_audio_value(nlohmann::json{{"name", std::string("\xFF")}}), std::nullopt);
}

TEST(AudioReaders, FromTheStoredColumn) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Anything that is not audio, null or bad alike, reads as no audio here.
    const auto got = read_stored_audio(c.text);
    if (c.kind == Kind::kAudio) {
      EXPECT_EQ(got, c.audio);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(AudioReaders, StoredColumnTextThatIsNoWholeDocument) {
  const std::vector<std::pair<const char*, std::string_view>> none = {
      {"empty", ""},
      {"blank", "  "},
      {"cut off", R"({"id":"a1","url":"https://exa)"},
      {"cut off after a member", R"({"id":"a1",)"},
      {"characters after the closing brace", R"({"id":"a1"}x)"},
      {"second value", R"({"id":"a1"}{})"},
      {"not UTF-8", "{\"id\":\"\xFF\"}"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
  };
  for (const auto& [name, text] : none) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_stored_audio(text), std::nullopt);
  }
  // Blanks and line breaks around the document are allowed, unlike a byte order mark.
  EXPECT_EQ(read_stored_audio(" \r\n\t{\"id\":\"a1\"}\n "), (Audio{"a1", "", "", 0, ""}));
}

TEST(AudioMembers, MatchesKeysExactly) {
  const std::vector<std::pair<std::string_view, int>> keys = {
      {"id", 0},  {"url", 1},  {"name", 2},      {"size", 3}, {"mime", 4},
      {"Id", -1}, {"URL", -1}, {"duration", -1}, {"", -1},    {"mime ", -1},
  };
  for (const auto& [key, index] : keys) {
    // Lookup is exact and case-sensitive, with no trimming. The five keys give field indexes 0 to
    // 4, and anything else gives -1.
    EXPECT_EQ(match_audio_field(key), index) << key;
  }
}

TEST(AudioWriter, AppendsTheCompactObjectInFieldOrder) {
  // The prefix shows that write_audio appends to out instead of replacing it.
  std::string out = "audio=";
  write_audio(kFull, out);
  EXPECT_EQ(out, R"(audio={"id":"a1","url":"https://example.org/a.mp3","name":")"
                 "\u64AD\u62A5"
                 R"(","size":1024,"mime":"audio/mpeg"})");

  out.clear();
  write_audio(Audio{}, out);
  EXPECT_EQ(out, R"({"id":"","url":"","name":"","size":0,"mime":""})");

  out.clear();
  write_audio(Audio{"q\"b\\", "", "tab\there", -1, ""}, out);
  // Quotes and backslashes get backslash escapes, and a tab becomes \t.
  EXPECT_EQ(out, R"({"id":"q\"b\\","url":"","name":"tab\there","size":-1,"mime":""})");
}

TEST(AudioWriter, StoredTextReadsBackToAnEqualAudio) {
  // The sv literal keeps the embedded NUL that a plain C string would end at. Control characters
  // and the smallest int64 test the writer's escaping and number output against both readers.
  const std::vector<Audio> audios = {
      Audio{},
      kFull,
      Audio{std::string("ctl\x01\0\x1f"sv), "\u2028", "\"\\/", -1, "audio/ogg; codecs=opus"},
      Audio{"x", "y", "z", std::numeric_limits<std::int64_t>::min(), "m"},
  };
  for (const auto& audio : audios) {
    std::string text;
    write_audio(audio, text);
    SCOPED_TRACE(text);
    EXPECT_EQ(read_stored_audio(text), audio);
    // The parsed-value reader must agree with the stored reader on the same text.
    EXPECT_EQ(read_audio_value(nlohmann::json::parse(text)), audio);
  }
}

}  // namespace
}  // namespace velmora

/*
 * Checks how a call finds its command and reads its arguments. A name must match exactly, members
 * a command does not read are ignored, and each wrong or missing argument is refused with one
 * fixed text naming the argument and the command. The Args tests build argument readers directly,
 * without an app, to cover unsigned ranges, optional members, long byte arrays and byte arrays
 * read ahead. The last test calls before start() to show the answer when the state was never
 * registered.
 */
#include <gtest/gtest.h>

#include "app/dispatch/args.h"
#include "app_fixture.h"

namespace velmora::testing {
namespace {

class DispatcherTest : public AppTest {};

TEST_F(DispatcherTest, OnlyExactNamesAreCommands) {
  start();
  // Each name differs from a real one by case, spaces or a letter, or is empty; the refusal
  // repeats it as given, so "" yields "Command  not found" with two spaces.
  for (const std::string name : {"Get_session", "get_session ", " get_session", "get", "get_sessio",
                                 "", "getsession", "GET_SESSION", "abcdefg"}) {
    EXPECT_EQ(err(name), "Command " + name + " not found") << name;
  }
  // The exact name, with no arguments, is answered.
  EXPECT_TRUE(call("get_session"));
}

TEST_F(DispatcherTest, ExtraMembersAreIgnored) {
  start();
  // Unread members, even null or nested ones, leave the answer the same as a call with no
  // arguments at all.
  EXPECT_EQ(ok("get_session", R"({"x":1,"server":null,"nested":{"a":[1,2]}})"), ok("get_session"));
}

TEST_F(DispatcherTest, FinishSplashAndShowMainWindowShareOneBody) {
  start();
  // Both names answer the JSON text null.
  EXPECT_EQ(ok("finish_splash"), "null");
  EXPECT_EQ(ok("show_main_window"), "null");
}

TEST_F(DispatcherTest, InvalidArgumentTexts) {
  start();
  struct Case {
    const char* cmd;
    const char* args;
    const char* text;
  };
  // Whole-valued floats such as 7.0 are still refused as i64; 9223372036854775808 is one past the
  // largest i64, so it is an invalid value, not an invalid type. Text that is not JSON, like the
  // unclosed array, reads as a missing key. With bytes present, the missing filename is the one
  // named.
  const Case cases[] = {
      {"set_theme", "{}",
       "invalid args `theme` for command `set_theme`: command set_theme missing required key theme"},
      {"set_theme", R"({"theme":null})",
       "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
      {"set_theme", R"({"theme":5})",
       "invalid args `theme` for command `set_theme`: invalid type: integer `5`, expected a string"},
      {"set_theme", R"({"theme":["red"]})",
       "invalid args `theme` for command `set_theme`: invalid type: sequence, expected a string"},
      {"set_channel_order", R"({"order":"1,2"})",
       "invalid args `order` for command `set_channel_order`: invalid type: string \"1,2\", "
       "expected a sequence"},
      {"set_channel_order", R"({"order":[1,"x"]})",
       "invalid args `order` for command `set_channel_order`: invalid type: string \"x\", expected "
       "i64"},
      {"set_channel_order", R"({"order":[1.5]})",
       "invalid args `order` for command `set_channel_order`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"set_channel_order", R"({"order":[7.0]})",
       "invalid args `order` for command `set_channel_order`: invalid type: floating point `7.0`, "
       "expected i64"},
      {"set_channel_order", R"({"order":[9223372036854775808]})",
       "invalid args `order` for command `set_channel_order`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"set_bubble_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_bubble_enabled`: invalid type: string \"true\", "
       "expected a boolean"},
      {"save_share_image", R"({"bytes":[1,256],"filename":"a.png"})",
       "invalid args `bytes` for command `save_share_image`: invalid value: integer `256`, expected "
       "u8"},
      {"save_share_image", R"({"bytes":[-1],"filename":"a.png"})",
       "invalid args `bytes` for command `save_share_image`: invalid value: integer `-1`, expected "
       "u8"},
      {"save_share_image", R"({"bytes":[1,2.5],"filename":"a.png"})",
       "invalid args `bytes` for command `save_share_image`: invalid type: floating point `2.5`, "
       "expected u8"},
      {"save_share_image", R"({"bytes":[1,"2"],"filename":"a.png"})",
       "invalid args `bytes` for command `save_share_image`: invalid type: string \"2\", expected "
       "u8"},
      {"save_share_image", R"({"bytes":[1,2,"filename":"a.png"})",
       "invalid args `bytes` for command `save_share_image`: command save_share_image missing "
       "required key bytes"},
      {"save_share_image", R"({"bytes":"","filename":"a.png"})",
       "invalid args `bytes` for command `save_share_image`: invalid type: string \"\", expected a "
       "sequence"},
      {"save_share_image", R"({"bytes":[1]})",
       "invalid args `filename` for command `save_share_image`: command save_share_image missing "
       "required key filename"},
      {"set_update_modal", "{}",
       "invalid args `enabled` for command `set_update_modal`: command set_update_modal missing "
       "required key enabled"},
  };
  // Every case is refused; the settings file is then checked to show none of them wrote anything.
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.text) << c.cmd << " " << c.args;
  // Nothing was stored by any refused call.
  EXPECT_FALSE(std::filesystem::exists(home.settings_path()));
}

// u32 holds 0 through 4294967295; 4294967296 is one past it, and 1.0 fails like any floating point
// value.
TEST(ArgsTest, UnsignedAndOptionalReading) {
  struct Case {
    const char* args;
    std::optional<std::uint32_t> value;  // none: an error is expected
  };
  const Case cases[] = {
      {R"({"count":0})", 0u},
      {R"({"count":4294967295})", 4294967295u},
      {R"({"count":-1})", std::nullopt},
      {R"({"count":4294967296})", std::nullopt},
      {R"({"count":1.0})", std::nullopt},
      {R"({"count":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Args args("set_bubble_badge", c.args);
    const auto r = args.u32("count");
    if (c.value) {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_FALSE(r) << c.args;
    }
  }
  // A negative number is an invalid value for u32, not an invalid type.
  EXPECT_EQ(Args("set_bubble_badge", R"({"count":-1})").u32("count").error(),
            "invalid args `count` for command `set_bubble_badge`: invalid value: integer `-1`, "
            "expected u32");

  // Optional arguments: missing and null are absent alike; a wrong type still fails.
  const Args login("login", R"({"server":null,"username":"a"})");
  // value() holds the optional itself: a null member and a missing one both give nullopt.
  EXPECT_EQ(login.opt_string("server").value(), std::nullopt);
  EXPECT_EQ(Args("login", "{}").opt_string("server").value(), std::nullopt);
  EXPECT_FALSE(Args("login", R"({"server":1})").opt_string("server"));
  EXPECT_EQ(Args("x", R"({"limit":null})").opt_u32("limit").value(), std::nullopt);
  EXPECT_EQ(Args("x", R"({"q":"a\u00e9"})").opt_string("q").value(),
            std::optional<std::string>("a\xc3\xa9"));
}

TEST(ArgsTest, ReadsLargeByteArrays) {
  std::string text = R"({"filename":"p.png","bytes":[)";
  // Element i holds i % 256, so index 257 holds 1 and index 255 holds 255.
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ',';
    text += std::to_string(i % 256);
  }
  text += "]}";
  const auto bytes = Args("save_share_image", text).bytes("bytes");
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 100000u);
  EXPECT_EQ((*bytes)[257], 1);
  EXPECT_EQ((*bytes)[255], 255);
  // White space and a signed zero are JSON too: read the long way, to the same bytes.
  EXPECT_EQ(Args("x", R"({"bytes":[ -0 , 1,255 ]})").bytes("bytes").value(),
            (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_EQ(Args("x", R"({"bytes":[]})").bytes("bytes").value(), std::vector<std::uint8_t>{});
}

TEST(ArgsTest, TakesByteArraysReadAheadInPlaceOfTheirEmptyText) {
  using Bytes = std::vector<std::uint8_t>;
  // Arrays read ahead by key; each replaces a member only where the text holds an empty array
  // under that key.
  const ByteArrays read = {{"bytes", Bytes{137, 80}},
                           {"ids", Bytes{3, 4}},
                           {"name", Bytes{1}},
                           {"gone", Bytes{9}},
                           {"twice", Bytes{5}}};
  const Args args("x",
                  R"({"bytes":[],"ids":[],"name":[],"gone":"g","twice":"t","twice":[],"own":[]})",
                  read);
  EXPECT_EQ(args.bytes("bytes").value(), (Bytes{137, 80}));
  // Readers of other types see the array's text.
  EXPECT_EQ(args.i64_array("ids").value(), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(args.string("name").error(),
            "invalid args `name` for command `x`: invalid type: sequence, expected a string");
  // A member that is no empty array keeps its own value; the last of a repeated key counts.
  EXPECT_EQ(args.string("gone").value(), "g");
  // The last "twice" is an empty array, so the read-ahead byte 5 replaces it.
  EXPECT_EQ(args.bytes("twice").value(), (Bytes{5}));
  // "own" has nothing read ahead, so its empty array stays empty.
  EXPECT_EQ(args.bytes("own").value(), Bytes{});
  // Without a member in the text, bytes read ahead are no argument.
  EXPECT_FALSE(Args("x", "{}", read).bytes("bytes"));
}

TEST_F(DispatcherTest, MissingStateIsAnsweredBeforeSetUp) {
  // No set-up: the state was never registered.
  const auto r = call("get_session");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("state not managed"), std::string::npos);
  EXPECT_NE(r.error().find("get_session"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing

// Reading the data of the live stream's events, and its status payload.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/feed/stream.h"

namespace velmora {
namespace {

struct DataCase {
  std::string name;
  std::string text;
  std::optional<std::string> value;  // the value written back compact; none: refused
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class EventDataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(EventDataTest, ReadsExactlyOneValue) {
  const DataCase& c = GetParam();
  const auto value = parse_event_data(c.text);
  // ASSERT rather than EXPECT, so that when acceptance disagrees the test stops before comparing a
  // value that was never produced.
  ASSERT_EQ(value.has_value(), c.value.has_value());
  if (value) {
    // dump() with no indent writes compact text, and the Object case expects members back in key
    // order ("b","a" becomes "a","b"), so expected strings must be written that way.
    EXPECT_EQ(value->dump(), *c.value);
  }
}

// Case names go straight into test names, so each keeps to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    EventStream, EventDataTest,
    ::testing::Values(
        DataCase{"Object", "{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        DataCase{"JsonWhiteSpaceAround", " \t\r\n{\"a\":1}\n\r\t ", "{\"a\":1}"},
        DataCase{"Scalar", "5", "5"},
        DataCase{"RepeatedMemberKeepsTheLast", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
        DataCase{"Empty", "", std::nullopt}, DataCase{"OnlyWhiteSpace", " \n", std::nullopt},
        DataCase{"TwoValues", "{\"a\":1}\n{\"b\":2}", std::nullopt},
        DataCase{"TextAfterValue", "{}x", std::nullopt},
        DataCase{"Unfinished", "{\"a\":", std::nullopt},
        DataCase{"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
        DataCase{"Comment", "/* c */ {}", std::nullopt},
        DataCase{"NestingAtTheLimit", nested(kMaxEventDepth), nested(kMaxEventDepth)},
        DataCase{"NestingPastTheLimit", nested(kMaxEventDepth + 1), std::nullopt},
        DataCase{"BracketsInsideStringsAreText", "[\"" + std::string(300, '[') + "\\\"\"]",
                 "[\"" + std::string(300, '[') + "\\\"\"]"}),
    [](const auto& param_info) { return param_info.param.name; });

// "detail" comes before "state" only because members are written in key order; with just a state
// passed, "detail" is left out entirely.
TEST(StreamStatusTest, MembersInKeyOrderAndDetailOnlyWhenGiven) {
  EXPECT_EQ(stream_status_json("connecting"), R"({"state":"connecting"})");
  EXPECT_EQ(stream_status_json("online"), R"({"state":"online"})");
  EXPECT_EQ(stream_status_json("offline", "连接已断开"),
            R"({"detail":"连接已断开","state":"offline"})");
}

}  // namespace
}  // namespace velmora

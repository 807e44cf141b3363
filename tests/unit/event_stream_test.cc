// Framing of server-sent events.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/http/event_stream.h"

namespace velmora {
namespace {

using Status = EventStreamParser::Status;
// The bound is read from the parser itself, so the cases below build inputs exactly at it and one
// byte past it whatever its value is.
constexpr std::size_t kMax = EventStreamParser::kMaxEventBytes;

// The default kOk means an empty chunk list reads as success; status holds the result of the last
// chunk fed.
struct FeedResult {
  std::vector<std::string> events;
  Status status = Status::kOk;
};

// A fresh parser per call keeps the re-cut runs from sharing held bytes; the loop stops at the
// first non-kOk status, so no chunk is fed after a too-large report.
FeedResult feed_all(const std::vector<std::string>& chunks) {
  EventStreamParser parser;
  FeedResult out;
  for (const std::string& chunk : chunks) {
    out.status = parser.feed(chunk, [&](const std::string& data) { out.events.push_back(data); });
    if (out.status != Status::kOk) break;
  }
  return out;
}

// One-byte chunks put a boundary between every CR and LF and inside every UTF-8 sequence, the
// places where held state matters.
std::vector<std::string> bytes_of(const std::string& text) {
  std::vector<std::string> out;
  for (const char c : text) out.emplace_back(1, c);
  return out;
}

// events are the payloads expected in order; status is checked only for the feed of the chunks as
// given.
struct FramingCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;
  Status status = Status::kOk;
  // Also fed re-cut at every point and byte by byte (too slow for the multi-MiB cases).
  bool recut = true;
};

// A data line of exactly `bytes` bytes, its LF included.
std::string data_line_of(std::size_t bytes) {
  const std::string head = "data: \"";
  const std::string tail = "\"\n";
  // head is 7 bytes and tail 2, so bytes=20 gives 11 x's; bytes must be at least 9 or the
  // subtraction wraps around.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

std::vector<FramingCase> framing_cases() {
  // Adding a second LF ends the event; substr(6, size - 7) drops the 6-byte "data: " and the
  // trailing LF, leaving the quoted run as the expected payload.
  const std::string at_bound = data_line_of(kMax);
  // One byte longer than at_bound, so the line alone crosses the bound.
  const std::string past_bound = data_line_of(kMax + 1);
  // 3 << 20 is 3145728 bytes; BoundIsPerEvent sends two of these and expects both with kOk, so the
  // count must restart for each event.
  const std::string three_mib(3u << 20, 'y');
  // Cases marked false are the large ones, since re-cutting at every point costs work quadratic in
  // their size.
  return {
      {"OneEvent", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"SpacesAfterColonAreOptionalAndAllGo",
       {"data:1\n\ndata: 2\n\ndata:    3\n\n"},
       {"1", "2", "3"}},
      {"TabAfterColonIsKept", {"data:\t4\n\n"}, {"\t4"}},
      {"DataAloneIsEmptyValue", {"data:\n\n"}, {""}},
      {"DataLinesJoinWithLf", {"data: {\"a\":\ndata: 1}\n\n"}, {"{\"a\":\n1}"}},
      {"OtherFieldsAndCommentsIgnored",
       {"event: message\nid: 99\nretry: 5\n: note\ndata: 7\n\n"},
       {"7"}},
      {"CommentOnlyBlockGivesNothing", {": ping\n\n: ping\n\n"}, {}},
      {"EmptyBlocksGiveNothing", {"\n\n\n\n"}, {}},
      {"NotQuiteDataLines", {"Data: 1\n data: 2\ndata 3\ndat\nDATA:4\n\n"}, {}},
      {"BlockSpansChunks", {"da", "ta: 1", "2\n", "\n"}, {"12"}},
      {"UnfinishedBlockIsHeld", {"data: 1\n\ndata: 2\n"}, {"1"}},
      {"CrLfLineEndings", {"data: 1\r\n\r\ndata: 2\r\n\r\n"}, {"1", "2"}},
      {"CrLfPairSplitAcrossChunks", {"data: 1\r", "\ndata: 2\r\n\r", "\n"}, {"1\n2"}},
      {"LoneCrLineEndings", {"data: 1\r\rdata: 2\r\r"}, {"1", "2"}},
      {"MixedLineEndings", {"data: 1\r\ndata: 2\rdata: 3\n\r\n"}, {"1\n2\n3"}},
      {"CrBeforeLfDroppedInLfStream", {"data: 1\r\n\n"}, {"1"}},
      {"InvalidUtf8BecomesReplacement",
       {"data: \"a\xFF\xC0z\"\n\n"},
       {"\"a\xEF\xBF\xBD\xEF\xBF\xBDz\""}},
      {"Utf8SequenceSplitAcrossChunks", {"data: \"\xE4\xB8", "\xAD\"\n\n"}, {"\"\xE4\xB8\xAD\""}},
      {"EventAtTheBoundPasses",
       {at_bound + "\n"},
       {at_bound.substr(6, at_bound.size() - 7)},
       Status::kOk,
       false},
      {"EventPastTheBoundIsPassedOver", {past_bound + "\n"}, {}, Status::kTooLarge, false},
      {"BoundHoldsWithoutAnyLineEnd",
       {"data: " + std::string(kMax / 2, 'z'), std::string(kMax / 2, 'z')},
       {},
       Status::kTooLarge,
       false},
      {"CommentsCountTowardsTheBound",
       {": " + std::string(kMax, 'c') + "\ndata: 1\n\n"},
       {},
       Status::kTooLarge,
       false},
      {"BoundIsPerEvent",
       {"data: " + three_mib + "\n\ndata: " + three_mib + "\n\n"},
       {three_mib, three_mib},
       Status::kOk,
       false},
  };
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// The whole feed checks events and status; the re-cut runs compare only events, because a
// too-large case is never re-cut.
TEST_P(FramingTest, CutsEvents) {
  const FramingCase& c = GetParam();
  const FeedResult whole = feed_all(c.chunks);
  EXPECT_EQ(whole.events, c.events);
  EXPECT_EQ(whole.status, c.status);
  if (!c.recut) return;

  std::string stream;
  for (const auto& chunk : c.chunks) stream += chunk;
  EXPECT_EQ(feed_all(bytes_of(stream)).events, c.events) << "byte by byte";
  // Every two-way split is tried; "data:\n\n" (7 bytes) gives cuts 1 to 6, each leaving both
  // pieces non-empty.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    EXPECT_EQ(feed_all({stream.substr(0, cut), stream.substr(cut)}).events, c.events)
        << "cut at " << cut;
  }
}

// Each case's name becomes the test name, so names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(EventStream, FramingTest, ::testing::ValuesIn(framing_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Comment lines are a service's keep-alive beat: each is counted once it has ended, however the
// bytes were cut.
TEST(EventStreamParserTest, CountsWholeCommentLines) {
  struct Case {
    const char* stream;
    std::size_t comments;
  };
  // ":c\r" counts because a lone CR ends a line; ": unfinished" has no line end yet; ":x" after
  // "data: " is a value and "x: y" is an unknown field, so neither is a comment.
  const std::vector<Case> cases = {
      {": ping\n\n", 1},
      {":\r\n\r\n", 1},
      {": a\n: b\ndata: 1\n\n:c\r", 3},
      {": unfinished", 0},
      {"data: :x\n\nx: y\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    // Each stream is fed whole and then byte by byte, so a line cut anywhere is still counted
    // once.
    for (const auto& chunks : {std::vector<std::string>{c.stream}, bytes_of(c.stream)}) {
      EventStreamParser parser;
      for (const std::string& chunk : chunks) parser.feed(chunk, [](const std::string&) {});
      EXPECT_EQ(parser.comments(), c.comments);
      // reset must also zero the comment count, not only the held bytes.
      parser.reset();
      EXPECT_EQ(parser.comments(), 0u);
    }
  }
}

TEST(EventStreamParserTest, EventsOfAChunkComeOutBeforeTheNextChunkIsRead) {
  EventStreamParser parser;
  std::vector<std::string> events;
  const auto collect = [&](const std::string& data) { events.push_back(data); };
  // The trailing "data: " stays held, while the three finished events are delivered during this
  // same call.
  parser.feed("data: 1\n\ndata: 2\n\ndata: 3\n\ndata: ", collect);
  EXPECT_EQ(events, (std::vector<std::string>{"1", "2", "3"}));
  // A finished data line is not enough; the event comes out only at the blank line.
  parser.feed("4\n", collect);
  EXPECT_EQ(events.size(), 3u);
  parser.feed("\n", collect);
  EXPECT_EQ(events, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(EventStreamParserTest, ResetForgetsHalfAnEventAndAPendingCr) {
  EventStreamParser parser;
  std::vector<std::string> events;
  const auto collect = [&](const std::string& data) { events.push_back(data); };
  // The CR is held as pending because the next byte might be its LF.
  parser.feed("data: lost\r", collect);
  parser.reset();
  // Without the reset the LF would finish the old line, and the empty line the old event.
  parser.feed("\ndata: 1\n\n", collect);
  EXPECT_EQ(events, (std::vector<std::string>{"1"}));
}

TEST(EventStreamParserTest, TooLargeEventLeavesNothingBehindAfterReset) {
  EventStreamParser parser;
  std::vector<std::string> events;
  const auto collect = [&](const std::string& data) { events.push_back(data); };
  // "data: " plus kMax bytes is 6 bytes over the bound with no line end at all, and the same feed
  // call reports it.
  EXPECT_EQ(parser.feed("data: " + std::string(kMax, 'x'), collect), Status::kTooLarge);
  parser.reset();
  EXPECT_EQ(parser.feed("data: 1\n\n", collect), Status::kOk);
  EXPECT_EQ(events, (std::vector<std::string>{"1"}));
}

// An event past the bound is passed over, not the end of the stream: the events after it come out
// as ever, and the id it gave before the bound is handed on for fetching it some other way.
struct PassOverCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;
  std::vector<std::string> passed_over;
};
// Lets gtest print a failing parameter as its case name instead of its raw bytes.
void PrintTo(const PassOverCase& c, std::ostream* os) { *os << c.name; }

std::vector<PassOverCase> pass_over_cases() {
  // big makes a single data line exceed the bound; half is used twice across chunks so the bound
  // is crossed only once both halves are in.
  const std::string big(kMax + 1, 'x');
  const std::string half(kMax / 2 + 1, 'x');
  return {
      {"IdBeforeData", {"data: 1\n\nid: 7\ndata: " + big + "\n\ndata: 2\n\n"}, {"1", "2"}, {"7"}},
      {"WithoutId", {"data: " + big + "\n\ndata: 2\n\n"}, {"2"}, {""}},
      {"IdOfAnEarlierEventDoesNotCarryOver",
       {"id: 5\ndata: 1\n\ndata: " + big + "\n\ndata: 2\n\n"},
       {"1", "2"},
       {""}},
      {"CutAcrossChunksWithCrLf",
       {"id:9\r\ndata: " + half, half, "\r\ndata: more", "\r", "\n\r", "\ndata: 3\r\n\r\n"},
       {"3"},
       {"9"}},
      {"LinesAfterTheBoundBelongToTheSameEvent",
       {"id: 4\ndata: " + big + "\nid: 8\ndata: {}\n\ndata: 5\n\n"},
       {"5"},
       {"4"}},
      {"TwoInARow",
       {"id: 1\ndata: " + big + "\n\nid: 2\ndata: " + big + "\n\ndata: 6\n\n"},
       {"6"},
       {"1", "2"}},
  };
}

class PassOverTest : public ::testing::TestWithParam<PassOverCase> {};

TEST_P(PassOverTest, GoesOnAfterTheEvent) {
  const PassOverCase& c = GetParam();
  EventStreamParser parser;
  std::vector<std::string> events;
  std::vector<std::string> passed;
  for (const std::string& chunk : c.chunks) {
    // The third callback receives the id of each passed-over event, as an empty string when that
    // event gave none; feed's status is ignored here because the stream goes on.
    parser.feed(
        chunk, [&](const std::string& data) { events.push_back(data); },
        [&](const std::string& id) { passed.push_back(id); });
  }
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(passed, c.passed_over);
}

INSTANTIATE_TEST_SUITE_P(EventStream, PassOverTest, ::testing::ValuesIn(pass_over_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace velmora

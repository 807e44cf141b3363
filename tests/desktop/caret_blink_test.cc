#include "desktop/caret_blink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace velmora::desktop {
namespace {

using std::chrono::seconds;
using Time = CaretBlinkSchedule::Time;

const Time t0{};

TEST(CaretBlinkSchedule, StopsOnceTheTimeoutPassesWithoutInputAndStartsAgainAtTheNextInput) {
  CaretBlinkSchedule blink(true, seconds(10), t0);
  EXPECT_TRUE(blink.blinking());
  // Input meanwhile moves the check on to a full timeout after it.
  EXPECT_FALSE(blink.input(t0 + seconds(4)));
  EXPECT_EQ(blink.check(t0 + seconds(10)), std::optional(CaretBlinkSchedule::Duration(seconds(4))));
  EXPECT_TRUE(blink.blinking());
  EXPECT_EQ(blink.check(t0 + seconds(14)), std::nullopt);
  EXPECT_FALSE(blink.blinking());
  // At rest a check changes nothing, and only input starts it again.
  EXPECT_EQ(blink.check(t0 + seconds(60)), std::nullopt);
  EXPECT_TRUE(blink.input(t0 + seconds(61)));
  EXPECT_TRUE(blink.blinking());
  EXPECT_FALSE(blink.input(t0 + seconds(62)));
  EXPECT_EQ(blink.check(t0 + seconds(71)), std::optional(CaretBlinkSchedule::Duration(seconds(1))));
}

// A desktop whose caret does not blink, or stops at once, keeps it at rest whatever comes.
TEST(CaretBlinkSchedule, NeverBlinksWhereTheDesktopSaysSo) {
  struct Case {
    bool blinks;
    int timeout_s;
  };
  for (const Case& c : {Case{false, 10}, Case{true, 0}, Case{true, -1}}) {
    SCOPED_TRACE(testing::Message() << c.blinks << " " << c.timeout_s);
    CaretBlinkSchedule blink(c.blinks, seconds(c.timeout_s), t0);
    EXPECT_FALSE(blink.blinking());
    EXPECT_FALSE(blink.input(t0 + seconds(1)));
    EXPECT_EQ(blink.check(t0 + seconds(30)), std::nullopt);
    EXPECT_FALSE(blink.blinking());
  }
}

}  // namespace
}  // namespace velmora::desktop

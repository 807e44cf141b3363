/*
 * Checks three free functions of the window-fit code against tables of named cases. fit_client
 * limits a requested client size to the work area less the frame insets. centred_frame places the
 * whole frame in the middle of the area. frame_kept_inside moves a frame back onto the area. Each
 * row's name is streamed into its failure message.
 */
#include "desktop/window_fit.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

constexpr FrameInsets kNoFrame{};
constexpr FrameInsets kTitleBar{.left = 1, .right = 1, .top = 24, .bottom = 1};
// FitArea is x, y, width, height, as kRightMonitor starting at x 1920 shows.
constexpr FitArea k1080{0, 0, 1920, 1080};
constexpr FitArea k720{0, 0, 1280, 720};
// 1920 x 1080 at GDK_SCALE=2, with a 32 px panel at the top.
constexpr FitArea kScaledWithPanel{0, 16, 960, 524};
// A second monitor right of the first.
constexpr FitArea kRightMonitor{1920, 0, 1280, 720};

TEST(FitClient, ShrinksOnlyWhatDoesNotFit) {
  struct Case {
    const char* name;
    FitSize requested;
    FrameInsets frame;
    FitArea work;
    FitSize expected;
  };
  // On k720 with kTitleBar, 1280 x 840 becomes 1278 x 695: 1280 - 1 - 1 wide and 720 - 24 - 1
  // high. A size at or below zero, or a frame taller than the area, still yields at least 1.
  for (const Case& c : {
           Case{"workspace on 1080p", {1280, 840}, kTitleBar, k1080, {1280, 840}},
           Case{"workspace on 720p", {1280, 840}, kTitleBar, k720, {1278, 695}},
           Case{"workspace on 720p, no frame", {1280, 840}, kNoFrame, k720, {1280, 720}},
           Case{
               "workspace scaled with panel", {1280, 840}, kTitleBar, kScaledWithPanel, {958, 499}},
           Case{"sign-in card on 720p", {420, 680}, kNoFrame, k720, {420, 680}},
           Case{"sign-in card scaled", {420, 680}, kNoFrame, kScaledWithPanel, {420, 524}},
           Case{"exactly the work area", {1280, 720}, kNoFrame, k720, {1280, 720}},
           Case{"second monitor", {1280, 840}, kNoFrame, kRightMonitor, {1280, 720}},
           Case{"nothing asked for", {0, -5}, kNoFrame, k720, {1, 1}},
           Case{"a frame larger than the area", {300, 300}, {.top = 900}, k720, {300, 1}},
       }) {
    EXPECT_EQ(fit_client(c.requested, c.frame, c.work), c.expected) << c.name;
  }
}

TEST(CentredFrame, CentresTheWholeFrame) {
  struct Case {
    const char* name;
    FitSize client;
    FrameInsets frame;
    FitArea work;
    FitPoint expected;
  };
  // Expected points are the frame's outer corner. On k1080 the client makes a 1282 x 865 frame, so
  // x = (1920 - 1282) / 2 = 319 and y = (1080 - 865) / 2 = 107, rounded down. A frame too large
  // for the area sits at the area's own corner.
  for (const Case& c : {
           Case{"workspace on 1080p", {1280, 840}, kTitleBar, k1080, {319, 107}},
           Case{"fitted workspace on 720p", {1278, 695}, kTitleBar, k720, {0, 0}},
           Case{"card with a panel", {420, 500}, kNoFrame, kScaledWithPanel, {270, 28}},
           Case{"second monitor", {420, 680}, kNoFrame, kRightMonitor, {2350, 20}},
           Case{"too large keeps its corner on the area",
                {1400, 900},
                kTitleBar,
                kRightMonitor,
                {1920, 0}},
       }) {
    EXPECT_EQ(centred_frame(c.client, c.frame, c.work), c.expected) << c.name;
  }
}

TEST(FrameKeptInside, MovesOnlyAsFarAsNeeded) {
  struct Case {
    const char* name;
    FitPoint at;
    FitSize client;
    FitArea work;
    FitPoint expected;
  };
  // Past the right edge, a 400 x 300 client makes a 402-wide frame, so x drops to 1280 - 402 =
  // 878. When the frame exceeds the area, the left and top limits win.
  for (const Case& c : {
           Case{"already inside", {100, 10}, {1000, 600}, k720, {100, 10}},
           Case{"grown past the bottom right", {200, 100}, {1278, 695}, k720, {0, 0}},
           Case{"off the left and top", {-50, -30}, {400, 300}, k720, {0, 0}},
           Case{"below the panel", {300, 0}, {400, 300}, kScaledWithPanel, {300, 16}},
           Case{"past the right edge", {1100, 200}, {400, 300}, k720, {878, 200}},
           Case{"on the second monitor", {3000, 500}, {400, 300}, kRightMonitor, {2798, 395}},
           Case{"too large keeps its corner", {500, 500}, {2000, 2000}, k720, {0, 0}},
       }) {
    EXPECT_EQ(frame_kept_inside(c.at, c.client, kTitleBar, c.work), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::desktop

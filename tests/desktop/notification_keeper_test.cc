#include "desktop/notification_keeper.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace velmora::desktop {
namespace {

// A notification as the keeper sees it: its click, and whether it was let go.
struct Note {
  std::function<void()> click;
  int retired = 0;
};

TEST(NotificationKeeper, RetiresTheOldestBeyondTheLimitAndKeepsTheRestClickable) {
  std::array<Note, 5> notes;
  std::vector<int> clicked;
  for (int k = 0; k < 5; ++k) notes[k].click = [&clicked, k] { clicked.push_back(k); };
  NotificationKeeper<Note*> keeper(3, [](Note* note) { ++note->retired; });
  for (auto& note : notes) keeper.keep(&note);

  EXPECT_EQ(keeper.size(), 3u);
  for (int k = 0; k < 5; ++k) {
    const bool kept = k >= 2;
    EXPECT_EQ(keeper.holds(&notes[k]), kept) << k;
    EXPECT_EQ(notes[k].retired, kept ? 0 : 1) << k;
    if (keeper.holds(&notes[k])) notes[k].click();
  }
  EXPECT_EQ(clicked, (std::vector<int>{2, 3, 4}));
}

TEST(NotificationKeeper, ANotificationTheServerClosedIsLetGoOnceAndMakesRoom) {
  std::array<Note, 4> notes;
  NotificationKeeper<Note*> keeper(2, [](Note* note) { ++note->retired; });
  keeper.keep(&notes[0]);
  keeper.keep(&notes[1]);

  // Closed by the server (dismissed, expired or clicked): the caller lets go of it, once.
  EXPECT_TRUE(keeper.forget(&notes[0]));
  EXPECT_FALSE(keeper.forget(&notes[0]));
  EXPECT_EQ(keeper.size(), 1u);

  // Its place is free: the next one retires nothing; the one after retires the oldest held.
  keeper.keep(&notes[2]);
  EXPECT_EQ(notes[1].retired, 0);
  keeper.keep(&notes[3]);
  EXPECT_EQ(notes[1].retired, 1);
  EXPECT_EQ(notes[0].retired, 0);

  // A retired one closing later is not the caller's to let go again.
  EXPECT_FALSE(keeper.forget(&notes[1]));
  EXPECT_TRUE(keeper.holds(&notes[2]));
  EXPECT_TRUE(keeper.holds(&notes[3]));
}

TEST(NotificationKeeper, ANotificationChangedInPlaceIsTheNewestAndRetiredLast) {
  std::array<Note, 4> notes;
  NotificationKeeper<Note*> keeper(3, [](Note* note) { ++note->retired; });
  for (int k = 0; k < 3; ++k) keeper.keep(&notes[k]);

  // The newest that matches, not the first.
  const auto renewed = keeper.renew_newest([&](Note* note) { return note != &notes[2]; });
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, &notes[1]);
  EXPECT_FALSE(keeper.renew_newest([](Note*) { return false; }));
  EXPECT_EQ(keeper.size(), 3u);

  // Now the oldest are 0 and 2: one more retires 0, then 2, and 1 stays.
  keeper.keep(&notes[3]);
  EXPECT_EQ(notes[0].retired, 1);
  EXPECT_EQ(notes[2].retired, 0);
  EXPECT_TRUE(keeper.holds(&notes[1]));
}

}  // namespace
}  // namespace velmora::desktop

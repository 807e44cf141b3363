#include "desktop/picture_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/task_runtime.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Predicate>
bool eventually(Predicate predicate, Clock::duration limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Drawings asked for in the order given while every slot is taken; the order they then get their
// turns in, one host letter each.
std::string turns_after(std::size_t slots, const std::string& asked) {
  DrawingTurns turns(slots);
  for (std::size_t i = 0; i < slots; ++i) EXPECT_TRUE(turns.acquire("holder", nullptr));
  std::mutex mutex;
  std::string order;
  std::vector<std::thread> drawings;
  for (const char host : asked) {
    const std::size_t before = turns.waiting();
    drawings.emplace_back([&, host] {
      const std::string name(1, host);
      EXPECT_TRUE(turns.acquire(name, nullptr));
      {
        std::lock_guard lock(mutex);
        order += host;
      }
      turns.release(name);
    });
    // Each asks only once the one before it waits, so that the asking order is known.
    EXPECT_TRUE(eventually([&] { return turns.waiting() == before + 1; }));
  }
  for (std::size_t i = 0; i < slots; ++i) turns.release("holder");
  for (auto& drawing : drawings) drawing.join();
  return order;
}

TEST(DrawingTurns, EachWaitingHostGetsATurnBeforeAnotherHostsNextDrawing) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::string asked;
    std::string turns;
  };
  const Case cases[] = {
      {"one host alone goes in asking order", 1, "aaaa", "aaaa"},
      {"a host with many pictures, then others", 1, "aaaaaabcd", "abcdaaaaa"},
      {"hosts asking in turn", 1, "aabbcc", "abcabc"},
      {"many hosts behind one", 1, "aaaa" + std::string("bcdefghijklmnopqrstuvwxyz"),
       "a" + std::string("bcdefghijklmnopqrstuvwxyz") + "aaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turns_after(c.slots, c.asked), c.turns) << c.name;
  }
}

// A host that draws already waits behind one that does not; an abort ends a wait at once and
// holds no slot.
TEST(DrawingTurns, AHostDrawingWaitsBehindOneThatIsNotAndAnAbortEndsAWait) {
  DrawingTurns turns(2);
  ASSERT_TRUE(turns.acquire("a", nullptr));
  ASSERT_TRUE(turns.acquire("a", nullptr));
  AbortState gone;
  std::atomic<bool> gone_answered = false;
  std::thread aborted([&] {
    EXPECT_FALSE(turns.acquire("c", &gone));
    gone_answered = true;
  });
  ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
  std::string order;
  std::mutex mutex;
  std::vector<std::thread> drawings;
  for (const std::string host : {"a", "b"}) {
    const std::size_t before = turns.waiting();
    drawings.emplace_back([&, host] {
      EXPECT_TRUE(turns.acquire(host, nullptr));
      std::lock_guard lock(mutex);
      order += host;
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == before + 1; }));
  }
  gone.abort();
  aborted.join();
  EXPECT_TRUE(gone_answered);
  // One slot comes free: b, drawing nothing, goes before a's third.
  turns.release("a");
  ASSERT_TRUE(eventually([&] { return order.size() == 1; }));
  EXPECT_EQ(order, "b");
  turns.release("a");
  for (auto& drawing : drawings) drawing.join();
  EXPECT_EQ(order, "ba");
}

// Many flights taking their bytes a piece at a time: together they hold at most the bound and one
// flight's bytes, all of them end (the oldest always moves) and everything comes back.
TEST(FlightBytes, ManyFlightsStayWithinTheBoundAndAllEnd) {
  constexpr std::size_t kLimit = 1000;
  constexpr std::size_t kFlight = 600;
  constexpr std::size_t kPiece = 50;
  FlightBytes bytes(kLimit);
  std::atomic<int> ended = 0;
  std::vector<std::thread> flights;
  for (int i = 0; i < 24; ++i) {
    flights.emplace_back([&] {
      FlightBytes::Share share(bytes);
      for (std::size_t got = 0; got < kFlight; got += kPiece) {
        ASSERT_TRUE(share.take(kPiece, nullptr, Clock::now() + 60s));
        std::this_thread::sleep_for(1ms);
      }
      ++ended;
    });
  }
  for (auto& flight : flights) flight.join();
  EXPECT_EQ(ended, 24);
  EXPECT_LE(bytes.peak(), kLimit + kFlight);
  EXPECT_EQ(bytes.held(), 0u);
}

// A flight past the bound waits until another gives its bytes back; one whose wait is cut short
// (no longer wanted, or too long) holds nothing more.
TEST(FlightBytes, AWaitEndsWithBytesGivenBackAnAbortOrItsDeadline) {
  struct Case {
    const char* name;
    bool give_back;  // the first flight ends
    bool abort;
    bool taken;
  };
  const Case cases[] = {
      {"bytes given back", true, false, true},
      {"no longer wanted", false, true, false},
      {"too long", false, false, false},
  };
  for (const Case& c : cases) {
    FlightBytes bytes(100);
    FlightBytes::Share first(bytes);
    ASSERT_TRUE(first.take(80, nullptr, Clock::now()));
    AbortState abort;
    std::atomic<bool> done = false;
    bool taken = false;
    std::thread second([&] {
      FlightBytes::Share share(bytes);
      // A first piece within the bound, then one past it.
      EXPECT_TRUE(share.take(10, nullptr, Clock::now()));
      taken = share.take(50, &abort, Clock::now() + (c.give_back || c.abort ? 60s : 300ms));
      EXPECT_EQ(share.held(), taken ? 60u : 10u);
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << c.name;
    if (c.give_back) first.give_back();
    if (c.abort) abort.abort();
    second.join();
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(bytes.held(), first.held()) << c.name;
  }
}

}  // namespace
}  // namespace velmora::desktop

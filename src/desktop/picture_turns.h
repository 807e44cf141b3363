#pragma once

// What the picture fetches share: the few SVG drawings that may run at once, handed out fairly
// between hosts, and the memory of the files in flight, bounded in total. Free of GTK and WebKit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora {
class AbortState;
}

namespace velmora::desktop {

// At most `slots` drawings at once. A free slot goes to the waiting host with the fewest drawings
// running, among those to the one whose last turn is oldest (a host without a turn yet first),
// and then to the one that asked first; one host's pictures go in the order they asked. So a
// host with many SVGs never holds another host's picture behind all of its own: each other host
// waits for at most one drawing of it.
class DrawingTurns {
 public:
  explicit DrawingTurns(std::size_t slots);

  // Waits for a slot for `host`; false when `abort` came first (then no slot is held).
  bool acquire(const std::string& host, const AbortState* abort);
  // Gives back the slot a successful acquire for `host` took.
  void release(const std::string& host);

  // Drawings waiting for a slot now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::string host;
    bool granted = false;
  };
  // Called with mutex_ held: hands free slots to waiters.
  void grant();
  // Called with mutex_ held: drops what is kept of `host` when it neither draws nor waits.
  void forget_if_idle(const std::string& host);

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::condition_variable granted_;
  std::size_t running_ = 0;
  struct HostState {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t last_turn = 0;  // 0: none yet
  };
  // Hosts with drawings running or waiting; a host leaves when it has neither.
  std::unordered_map<std::string, HostState> hosts_;
  std::uint64_t turns_ = 0;
  std::list<Waiter> waiters_;  // in the order they asked
};

// The bytes the picture files in flight hold, bounded in total. Each flight takes its bytes
// before it holds them and gives them all back when it ends. A flight that would pass the bound
// waits until others give theirs back, except the oldest of those that hold any: it always gets
// what it asks for, so that one flight always moves and the waits end. The total is thus at
// most `limit` plus what one flight may hold.
class FlightBytes {
 public:
  explicit FlightBytes(std::size_t limit);

  // One flight's share; gives back what it holds when it goes.
  class Share {
   public:
    explicit Share(FlightBytes& bytes) : bytes_(bytes) {}
    ~Share() { give_back(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `more` bytes, waiting while they would pass the bound; false when `abort` came or
    // `deadline` passed first (then nothing more is held).
    bool take(std::size_t more, const AbortState* abort,
              std::chrono::steady_clock::time_point deadline);
    void give_back();
    std::size_t held() const { return held_; }

   private:
    friend class FlightBytes;
    FlightBytes& bytes_;
    std::size_t held_ = 0;
    std::uint64_t since_ = 0;  // when it first took bytes (an order number); 0: holds none
  };

  // What all flights hold now, and the most they held at once.
  std::size_t held() const;
  std::size_t peak() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::size_t peak_since_trim_ = 0;
  std::uint64_t next_since_ = 1;
  std::list<std::uint64_t>
      holders_;  // the order numbers of the flights holding bytes, oldest first
};

}  // namespace velmora::desktop

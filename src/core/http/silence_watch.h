#pragma once

// How long a live stream may stay silent before its connection counts as dead. Pure time
// arithmetic; the caller says when bytes came and when a moment has passed.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace velmora {

// A service that sends comment lines at a steady beat (a keep-alive) has shown how often it
// speaks at the least: once two beats in a row agree, a silence of three beats means the
// connection is gone, though TCP has not noticed yet. A beat is the time from one comment line to
// the next, so events in between only make it longer. The beat is the service's as it is now:
// the longest of the last few, so a service that lengthens its beat lengthens the limit with its
// first longer one, and a shorter beat tightens it once the longer ones have passed. A service
// that never beats sets no limit: a quiet stream is never cut.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Comment lines closer together than this are a burst, not a beat.
  static constexpr Clock::duration kShortestBeat = std::chrono::seconds(1);
  // Silence allowed, in beats.
  static constexpr int kBeatsOfSilence = 3;
  // The beats the limit follows: the latest ones.
  static constexpr std::size_t kBeatsKept = 3;

  // Watching starts when the connection's head arrives.
  explicit SilenceWatch(Clock::time_point start) : last_heard_(start) {}

  // Bytes arrived at `now`; `comment` when at least one comment line ended in them.
  void heard(Clock::time_point now, bool comment);

  // True once the silence since the last bytes is longer than the limit.
  bool too_quiet(Clock::time_point now) const;

  // The silence allowed; none until the beat is steady.
  std::optional<Clock::duration> limit() const { return limit_; }

 private:
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> last_comment_;
  std::deque<Clock::duration> beats_;  // the latest kBeatsKept, oldest first
  bool steady_ = false;                // two beats in a row have agreed
  std::optional<Clock::duration> limit_;
};

}  // namespace velmora

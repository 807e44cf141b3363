#include "core/http/silence_watch.h"

#include <algorithm>

namespace velmora {

namespace {

// Two beats agree when they differ by at most a quarter of the longer one: a service's timer and
// the network's delays jitter, a beat that is only sometimes sent does not agree for long.
bool agree(SilenceWatch::Clock::duration a, SilenceWatch::Clock::duration b) {
  const auto longer = std::max(a, b);
  const auto shorter = std::min(a, b);
  return (longer - shorter) * 4 <= longer;
}

}  // namespace

void SilenceWatch::heard(Clock::time_point now, bool comment) {
  last_heard_ = std::max(last_heard_, now);
  if (!comment) return;
  if (!last_comment_) {
    last_comment_ = now;
    return;
  }
  const Clock::duration beat = now - *last_comment_;
  // A burst is measured from its first comment line.
  if (beat < kShortestBeat) return;
  if (!beats_.empty() && agree(beats_.back(), beat)) steady_ = true;
  beats_.push_back(beat);
  if (beats_.size() > kBeatsKept) beats_.pop_front();
  last_comment_ = now;
  if (steady_) limit_ = kBeatsOfSilence * *std::max_element(beats_.begin(), beats_.end());
}

bool SilenceWatch::too_quiet(Clock::time_point now) const {
  return limit_ && now - last_heard_ > *limit_;
}

}  // namespace velmora

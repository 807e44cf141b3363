/*
 * Keeps the caret's blink state: input restarts blinking and records its time, while each timer
 * check gives the wait still left or switches blinking off until the next input.
 */
#include "desktop/caret_blink.h"

namespace velmora::desktop {

CaretBlinkSchedule::CaretBlinkSchedule(bool blinks, Duration timeout, Time now)
    : enabled_(blinks && timeout > Duration::zero()),
      timeout_(timeout),
      blinking_(enabled_),
      last_input_(now) {}

bool CaretBlinkSchedule::input(Time now) {
  last_input_ = now;
  if (!enabled_ || blinking_) return false;
  blinking_ = true;
  return true;
}

std::optional<CaretBlinkSchedule::Duration> CaretBlinkSchedule::check(Time now) {
  if (!blinking_) return std::nullopt;
  const Duration quiet = now - last_input_;
  // Example: with a 10 s timeout and the last input 4 s ago, the answer is a 6 s wait.
  if (quiet < timeout_) return timeout_ - quiet;
  blinking_ = false;
  return std::nullopt;
}

}  // namespace velmora::desktop

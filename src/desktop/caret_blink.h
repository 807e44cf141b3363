#pragma once

// The text caret stops blinking after a while without input, as GTK's own entries do: a caret
// blinking in an idle window repaints it twice a second for as long as the window stays open.
// WebKit follows gtk-cursor-blink and gtk-cursor-blink-time but not gtk-cursor-blink-timeout, so
// the program puts the caret at rest once the desktop's timeout has passed without input, and
// lets it blink again at the next key press or click (caret_blink_gtk.cc). An engine workaround,
// applied only on the engine versions it was measured on: engine_workarounds.h, kCaretRest.

#include <chrono>
#include <optional>

namespace velmora::desktop {

// When blinking stops and starts again, decided without a display; times are any steady clock.
class CaretBlinkSchedule {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // `blinks` and `timeout` are the desktop's gtk-cursor-blink and gtk-cursor-blink-timeout; a
  // timeout of zero or less means no blinking at all, as in GTK. Started at `now` as if input
  // had just come.
  CaretBlinkSchedule(bool blinks, Duration timeout, Time now);

  // Whether the caret blinks now.
  [[nodiscard]] bool blinking() const { return blinking_; }

  // Input at `now` (a key press, a click). Answers true when blinking starts again with it: the
  // setting goes back on and a check is due after timeout().
  bool input(Time now);

  // The check that a timer runs at `now`: the wait until the next check while input came
  // meanwhile, or nothing when blinking has stopped (then it waits for input).
  std::optional<Duration> check(Time now);

  [[nodiscard]] Duration timeout() const { return timeout_; }

 private:
  bool enabled_;
  Duration timeout_;
  bool blinking_;
  Time last_input_;
};

// Follows the desktop's blink settings with the timeout applied to the program's web views (a
// desktop whose caret does not blink gets a caret at rest). Call once, on the UI thread, after
// gtk_init. Answers false, changing nothing, on an engine it was not measured on.
bool stop_caret_blink_when_idle();

}  // namespace velmora::desktop

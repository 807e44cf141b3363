#pragma once

#include "app/app.h"

namespace velmora {

// Shows the bubble, creating it at the bottom right of the primary monitor's work area first
// when it does not exist yet.
void show_bubble_window(App& app);

// Hides the bubble and then the toast window; missing windows are skipped.
void hide_bubble_windows(App& app);

// Hides the toast window when it exists.
void hide_bubble_toast(App& app);

// The bubble's position in physical pixels for a work area and scale factor.
struct BubblePlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
BubblePlacement bubble_placement(const PhysicalRect& work_area, double scale_factor);

}  // namespace velmora

#pragma once

#include <cstdint>
#include <optional>

#include "app/app.h"

namespace velmora {

// Where the bubble is, as the toast's placement needs it: its outer rectangle and scale factor
// in physical pixels, and the work area of the monitor it is on when that is known.
struct ToastAnchor {
  PhysicalRect bubble;
  double scale_factor = 1.0;
  std::optional<PhysicalRect> work_area;
};

struct ToastPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ToastPlacement&) const = default;
};

// The toast's position in physical pixels: left of the bubble with their bottoms aligned, kept
// off the work area's left and bottom edges.
ToastPlacement toast_placement(const ToastAnchor& anchor);

// Creates the hidden toast window, with its close handler, when it does not exist yet.
ShellResult ensure_toast_window(App& app);

// Sizes the toast and moves it beside the bubble; does nothing when the bubble's whereabouts
// cannot be read.
void place_toast(App& app);

// Hides the toast after the application's toast time-out, unless `toast_seq` has moved past
// `seq` by then (a newer toast, or an opened one).
void start_toast_hide_timer(App& app, std::uint64_t seq);

}  // namespace velmora

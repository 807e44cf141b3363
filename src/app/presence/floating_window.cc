/*
 * Turns physical-pixel arithmetic into 32-bit coordinates by saturating, and builds the shared
 * window configuration that the bubble and the toast are created from.
 */
#include "app/presence/floating_window.h"

#include <cmath>
#include <limits>

#include "core/identity.h"

namespace velmora {

std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  // Infinities fall into these bounds too; 113.9 gives 113 and -0.5 gives 0.
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(v);
}

std::int32_t clamp_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

WindowConfig floating_window_config(std::string label, std::string url, double width,
                                    double height) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = kProductName;
  c.width = width;
  c.height = height;
  // Equal minimum and maximum pin the size. The window is created hidden, and the bubble is sized
  // and placed before it is shown.
  c.min_width = c.max_width = width;
  c.min_height = c.max_height = height;
  c.resizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.focus = false;
  return c;
}

}  // namespace velmora

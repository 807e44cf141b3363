#pragma once

// What the bubble and the toast share: their window shape and the pixel arithmetic of their
// placement.

#include <cstdint>
#include <string>

#include "shell/shell.h"

namespace velmora {

// Truncates toward zero, saturating at the type's limits; not-a-number gives 0.
std::int32_t to_i32_saturating(double v);
// Saturates a 64-bit coordinate to the 32-bit range.
std::int32_t clamp_i32(std::int64_t v);

// A fixed-size, frameless, transparent window above the others, out of the taskbar, that never
// takes the focus and is created hidden.
WindowConfig floating_window_config(std::string label, std::string url, double width,
                                    double height);

}  // namespace velmora

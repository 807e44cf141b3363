#pragma once

#include <vector>

#include "shell/shell.h"

namespace velmora {

// The windows that exist from the start: "main" (hidden, the sign-in layout) and "splash".
std::vector<WindowConfig> declared_windows();

}  // namespace velmora

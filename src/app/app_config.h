#pragma once

#include <vector>

#include "shell/shell.h"

namespace velmora {

inline constexpr const char* kAppVersion = "0.12.2";
inline constexpr const char* kAppDescription = "Velmora桌面客户端";

// The windows that exist from the start: "main" (hidden, the sign-in layout) and "splash".
std::vector<WindowConfig> declared_windows();

}  // namespace velmora

#pragma once

#include <string_view>

namespace velmora {

// A broken invariant (a poisoned lock, an impossible state): logged, then the process ends.
// Never an error text for the pages.
[[noreturn]] void fatal(std::string_view what);

}  // namespace velmora

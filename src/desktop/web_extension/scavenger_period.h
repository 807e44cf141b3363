#pragma once

// How often the web process's allocator looks for free memory to give back to the system.

namespace velmora::desktop::web_extension {

// The period set where the engine workaround applies.
inline constexpr double kScavengerPeriodMs = 5000;

// Sets the allocator's period to kScavengerPeriodMs on the engine versions it was measured on
// (engine_workarounds.h, kScavengerPeriod); answers whether it did.
bool slow_allocator_scavenger();

}  // namespace velmora::desktop::web_extension

#pragma once

// Sample content for running the test service by hand and for the desktop tests.

#include <cstddef>

#include "service/test_service.h"

namespace velmora::testing {

inline constexpr const char* kDemoUsername = "demo";
inline constexpr const char* kDemoPassword = "demo1234";

// The demo account, a publisher account, five channels, fifty messages dated over the last two
// days (a few urgent, some with a link, cover, pictures or audio), the demo user's library and
// the pictures and audio the messages point to.
void load_sample_data(TestService& service);

// The n-th message of the simulated live feed: dated now, channels in turn, every fifth urgent.
ServiceMessage sample_live_message(std::size_t n);

}  // namespace velmora::testing

#pragma once

#include <ctime>
#include <string>

namespace velmora::testing {

// The UTC time as the service writes dates: "2024-05-01T08:00:00Z".
std::string utc_text(std::time_t t);

// utc_text of the moment `days` days (of 24 hours) before now.
std::string days_ago(int days);

}  // namespace velmora::testing

/*
 * Formats times as UTC text ending in "Z" for test data; days_ago subtracts whole 24-hour days
 * from the system clock's now.
 */
#include "support/dates.h"

#include <chrono>

namespace velmora::testing {

std::string utc_text(std::time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string days_ago(int days) {
  return utc_text(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                       std::chrono::hours(24 * days)));
}

}  // namespace velmora::testing

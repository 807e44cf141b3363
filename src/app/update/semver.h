#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-"
// and optional build metadata after "+".
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // ignored in comparisons

  // Precedence: the numbers in order, then a release above any of its pre-releases, then the
  // pre-release identifiers left to right (numeric below alphanumeric, numbers by value, text
  // by ASCII order, a shorter list below a longer one it begins). Build metadata plays no part.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return std::is_eq(*this <=> other); }
};

// Parses exactly the grammar of semver.org: no leading "v", no leading zeros in numbers or
// numeric identifiers, no empty identifiers, nothing around it. None for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace velmora

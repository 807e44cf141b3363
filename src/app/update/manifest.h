#pragma once

// The release manifest: one JSON object that announces the newest release.
//
//   {
//     "version": "0.13.0",                 semantic version, required
//     "notes": "- what changed",           optional text (or null)
//     "pub_date": "2025-03-01T08:00:00Z",  optional text (or null), passed on as given
//     "platforms": {                       required; one entry a platform
//       "linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}
//     }
//   }
//
// Read strictly: a key given twice, a value of the wrong type or a malformed entry of this
// platform fails the whole manifest; unknown keys are skipped with their values.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/semver.h"

namespace velmora {

// The platform this program is built for, as the manifest names it.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct ReleaseEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;  // as written
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<ReleaseEntry> entry;  // this platform's, when the manifest has one
};

// Reads a manifest; the error names what is wrong with it.
std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text);

}  // namespace velmora

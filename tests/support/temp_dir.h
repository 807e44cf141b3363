#pragma once

// Private temporary folders for tests and benchmarks, removed with their contents afterwards.

#include <filesystem>
#include <string_view>

namespace velmora::testing {

// A fresh folder under the system's temporary folder, named from `prefix`; throws when none can
// be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

// A temporary folder that HOME and the XDG config and data folders point into for its life, so
// that set-up finds its settings and caches there and nothing of the user's is touched.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "velmora-test");

  const std::filesystem::path& root() const { return dir_.root(); }
  std::filesystem::path home() const;
  // The program's own folders in them ($XDG_CONFIG_HOME/<identifier>, $XDG_DATA_HOME/...).
  std::filesystem::path config_dir() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path settings_path() const;

 private:
  TempDir dir_;
};

}  // namespace velmora::testing

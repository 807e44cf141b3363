/*
 * Creates a uniquely named temporary folder and deletes it with its contents on destruction.
 * TempHome points HOME and the XDG config and data variables into one such folder for the whole
 * process, so the program's folder lookups land inside it.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/identity.h"

namespace velmora::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the folder for its owner only, so pattern
  // then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder: " +
                             std::string(std::strerror(errno)));
  }
  root_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::error_code ec;
  // A test may have taken its own rights on the folder away.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

TempHome::TempHome(std::string_view prefix) : dir_(prefix) {
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  // Only home is created; the config and data folders are left for the code under test to make.
  fs::create_directories(home());
}

fs::path TempHome::home() const { return root() / "home"; }
fs::path TempHome::config_dir() const { return root() / "config" / kAppIdentifier; }
fs::path TempHome::data_dir() const { return root() / "data" / kAppIdentifier; }
fs::path TempHome::settings_path() const { return config_dir() / "settings.json"; }

}  // namespace velmora::testing

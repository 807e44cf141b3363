/*
 * Finds the user's home, configuration, data and Pictures folders from environment variables, the
 * password database and user-dirs.dirs, and creates or narrows private folders and files. Every
 * environment lookup goes through absolute_env, and the folders built on home_dir pass its error
 * up unchanged.
 */
#include "app/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "core/files/plain_file.h"
#include "core/identity.h"
#include "core/settings/settings.h"

namespace velmora {

namespace {

// Unset, empty and relative values all count as absent, so the caller falls back instead of
// resolving a path against the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::expected<std::filesystem::path, std::string> xdg_base(const char* env, const char* fallback) {
  if (auto p = absolute_env(env)) return *p;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> config_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> pictures_dir() {
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  auto home = home_dir();
  if (!config || !home) return std::nullopt;
  // A few hundred bytes; a file far larger is not the one it should be.
  constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;
  const auto bytes = read_regular_file(*config / "user-dirs.dirs", kMaxUserDirsBytes);
  if (!bytes || bytes->size() > kMaxUserDirsBytes) return std::nullopt;
  std::istringstream in(*bytes);
  std::string line;
  while (std::getline(in, line)) {
    // XDG_PICTURES_DIR="$HOME/Pictures"
    constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // Only the first XDG_PICTURES_DIR line counts; a value not wrapped in double quotes gives none
    // without reading further.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path dir;
    if (value.starts_with("$HOME")) {
      // With home /home/u, "$HOME/Pictures" becomes /home/u/Pictures.
      dir = home->string() + value.substr(5);
    } else if (value.starts_with("/")) {
      dir = value;
    } else {
      return std::nullopt;
    }
    // A Pictures entry that names the home folder itself means "no Pictures folder".
    if (dir.lexically_normal() == home->lexically_normal()) return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

void restrict_to_owner(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (st.st_uid != ::geteuid()) return;
  // The mask also drops the file-type bits, and bits are only ever taken away: 0644 with 0600
  // becomes 0600, while 0400 stays 0400. chmod runs only when this changes something, and its
  // failure is ignored.
  const mode_t kept = st.st_mode & static_cast<mode_t>(mode);
  if ((st.st_mode & 07777) != kept) (void)::chmod(path.c_str(), kept);
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents are made first. The recursion stops at a path with no parent, or at the root, whose
  // parent is itself. Folders that already exist keep their modes.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // EEXIST for a folder counts as success, for example when another process made it after the
    // check; an existing non-folder is an error.
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) {
      return std::unexpected(os_error_text(err));
    }
  }
  return {};
}

}  // namespace velmora

#pragma once

// The per-user installation and its atomic switch.
//
// Layout (HOME and XDG_DATA_HOME as the user has them):
//   ~/.local/lib/velmora/versions/<version>/   one complete install tree a version
//   ~/.local/lib/velmora/current               symbolic link "versions/<version>"
//   ~/.local/lib/velmora/staging/              downloads and unpacking in progress (0700)
//   ~/.local/bin/velmora                       -> ~/.local/lib/velmora/current/bin/velmora
//   $XDG_DATA_HOME/applications/net.orbenic.news.desktop   (starts ~/.local/bin/velmora)
//   $XDG_DATA_HOME/icons/hicolor/512x512/apps/net.orbenic.news.png -> current's icon
//
// A new version is unpacked and made complete beside the others, and one rename of a new link
// over "current" switches to it, so whenever the process is killed, "current" names a whole
// old or a whole new version and every link through it works.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path bin_link;
  std::filesystem::path desktop_file;
  std::filesystem::path icon_link;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path staging() const { return root / "staging"; }
};

// The program, the desktop entry and the icon inside an install tree.
inline constexpr std::string_view kTreeProgram = "bin/velmora";
inline constexpr std::string_view kTreeDesktopFile = "share/applications/net.orbenic.news.desktop";
inline constexpr std::string_view kTreeIcon =
    "share/icons/hicolor/512x512/apps/net.orbenic.news.png";

// The layout for the user running the program.
std::expected<InstallLayout, std::string> user_install_layout();

// The version whose tree `program` belongs to, when it is `versions/<v>/bin/velmora` of this
// layout (symbolic links resolved).
std::optional<std::string> installed_version_of(const InstallLayout& layout,
                                                const std::filesystem::path& program);

// Holds the installation's lock file for the object's life, so that two running copies never
// install or tidy at once.
class InstallLock {
 public:
  // Takes the lock without waiting; an error when another process holds it.
  static std::expected<InstallLock, std::string> acquire(const InstallLayout& layout);
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the layout's folders (0700) when they are missing.
std::expected<void, std::string> prepare_install_dirs(const InstallLayout& layout);

// What one archive may unpack to. A signed archive is still refused when it unpacks to more:
// a few kilobytes of gzip can stand for gigabytes of zeros.
struct UnpackLimits {
  // All files together, holes included, and every folder made at the size of a disk block.
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_member_bytes = 0;  // one file, holes included
  // Entries of every kind, and every folder made, also those only a deeper path names.
  std::uint64_t max_members = 0;
};

// Unpacks a gzip-compressed tar release artefact, read from `fd` at its start, into a new folder
// under staging and answers the install tree in it. Every member must sit under one top folder,
// and only folders and regular files are taken (no links, devices or set-id bits). The tree
// must hold an executable bin/velmora. Unpacking stops at the first member or byte past
// `limits`, counted as the files are written rather than from what the headers claim.
std::expected<std::filesystem::path, std::string> unpack_release(const InstallLayout& layout,
                                                                 int fd,
                                                                 const UnpackLimits& limits);

// Copies an install tree (the unpacked release a user starts the first install from) into a new
// folder under staging and answers the copy.
std::expected<std::filesystem::path, std::string> stage_tree_copy(
    const InstallLayout& layout, const std::filesystem::path& tree);

// Makes the complete tree `tree` (under staging) version `version`: syncs it to disk, moves it to
// versions/<version>, switches "current" to it with one rename and refreshes the program link,
// desktop entry and icon. Answers the program path through "current". Needs the lock.
std::expected<std::filesystem::path, std::string> install_tree(const InstallLayout& layout,
                                                               const std::filesystem::path& tree,
                                                               std::string_view version);

// The first installation from an unpacked release: takes the lock, copies `tree` in and installs
// it as `version`. Answers the program path through "current".
std::expected<std::filesystem::path, std::string> install_from_tree(
    const InstallLayout& layout, const std::filesystem::path& tree, std::string_view version);

// Removes whatever an interrupted install left in staging, and versions other than the current
// one and `keep` (the one running). Needs the lock.
void tidy_install(const InstallLayout& layout, const std::optional<std::string>& keep);

}  // namespace velmora

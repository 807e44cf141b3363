#include "app/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "app/paths.h"
#include "core/settings/settings.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kTreeFileMask = 0755;  // no set-id, sticky or group/other write bits

std::unexpected<std::string> os_failure(std::string_view what, int err) {
  return std::unexpected(std::string(what) + "：" + os_error_text(err));
}

std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 10; ++i) out += kChars[engine() % (sizeof(kChars) - 1)];
  return out;
}

// A new, empty, private folder under `parent` named `prefix` and a random part.
std::expected<fs::path, std::string> make_temp_dir(const fs::path& parent,
                                                   std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = parent / (std::string(prefix) + random_suffix());
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return os_failure("无法创建临时文件夹", errno);
  }
  return os_failure("无法创建临时文件夹", EEXIST);
}

bool fsync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(),
                        (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Every file and folder of the tree on disk, so that a power cut after the switch cannot leave
// "current" naming a version whose files never reached the disk.
std::expected<void, std::string> sync_tree(const fs::path& tree) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const bool dir = it->is_directory(ec);
    if (!fsync_path(it->path(), dir)) return os_failure("无法写入更新文件", errno);
  }
  if (ec) return os_failure("无法写入更新文件", ec.value());
  if (!fsync_path(tree, true)) return os_failure("无法写入更新文件", errno);
  return {};
}

// Points a symbolic link at `target`, replacing what stands at `link` with one rename.
std::expected<void, std::string> replace_link(const fs::path& link, const fs::path& target) {
  const fs::path temp = link.parent_path() /
                        ("." + link.filename().string() + ".new-" + random_suffix());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return os_failure("无法创建链接", errno);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_failure("无法替换链接", err);
  }
  (void)fsync_path(link.parent_path(), true);
  return {};
}

// Writes a whole file beside its place and renames it there.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view content,
                                              mode_t mode) {
  std::string temp =
      (path.parent_path() / ("." + path.filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_failure("无法写入文件", errno);
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int rename_err = ok ? errno : err;
    ::unlink(temp.c_str());
    return os_failure("无法写入文件", rename_err);
  }
  (void)fsync_path(path.parent_path(), true);
  return {};
}

// One argument of a desktop entry's Exec key, quoted as the desktop entry rules ask, then with
// backslashes doubled for the string value.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The tree's desktop entry with Exec pointing at the program link.
std::expected<std::string, std::string> desktop_entry(const fs::path& tree,
                                                      const fs::path& program) {
  std::ifstream in(tree / kTreeDesktopFile);
  if (!in) return std::unexpected(std::string("安装包缺少桌面项"));
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) {
      line = "Exec=" + exec_argument(program.string());
    } else if (line.starts_with("TryExec=")) {
      continue;
    }
    out << line << '\n';
  }
  return out.str();
}

// A member's path inside the top folder, split into plain segments; none for anything that is
// not (an absolute path, "." or ".." segments, an empty segment but a final "/").
std::optional<std::vector<std::string>> member_segments(std::string_view path, std::string& top) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) return std::nullopt;
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path.ends_with('/')) path.remove_suffix(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (segment.find('\0') != std::string_view::npos) return std::nullopt;
    segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.empty()) return std::nullopt;
  if (top.empty()) top = segments.front();
  if (segments.front() != top) return std::nullopt;
  segments.erase(segments.begin());
  return segments;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a != nullptr) archive_read_free(a);
  }
};

constexpr const char* kUnpackedTooLargeText = "更新包解包后的大小超出限制";
constexpr const char* kMemberTooLargeText = "更新包中的文件超出大小限制";
constexpr const char* kTooManyMembersText = "更新包中的文件数量超出限制";

// What one folder costs the disk: the block it takes on common file systems. A path can name a
// thousand folders in a few bytes of archive, so each one counts like a file of this size.
constexpr std::uint64_t kFolderBytes = 4096;

// What an archive has unpacked so far, against its limits. A file counts with its end (the
// furthest byte written or the length it is cut to), so holes count as well as data: a member
// whose blocks land far past the size its header gives is measured by where they land. Every
// folder made counts as an entry and as kFolderBytes, whether a member names it or a deeper
// member's path makes it.
struct UnpackBudget {
  const UnpackLimits& limits;
  std::uint64_t total = 0;  // the finished files and the folders together; never above the limit
  std::uint64_t members = 0;

  // Why a file being written reaching `end` bytes goes past the limits, or none.
  std::optional<std::string> excess(std::uint64_t end) const {
    if (end > limits.max_member_bytes) return kMemberTooLargeText;
    if (end > limits.max_total_bytes - total) return kUnpackedTooLargeText;
    return std::nullopt;
  }

  // Counts one more entry; why that goes past the limits, or none.
  std::optional<std::string> add_entry() {
    if (members >= limits.max_members) return kTooManyMembersText;
    ++members;
    return std::nullopt;
  }

  // Counts a folder about to be made; why it would go past the limits, or none.
  std::optional<std::string> add_folder() {
    if (kFolderBytes > limits.max_total_bytes - total) return kUnpackedTooLargeText;
    if (auto refused = add_entry()) return refused;
    total += kFolderBytes;
    return std::nullopt;
  }
};

// Writes the current member to a new file at `path`; answers the file's length. Stops before
// the first block that would take it past the budget.
std::expected<std::uint64_t, std::string> extract_file(archive* a, const fs::path& path,
                                                       mode_t mode, la_int64_t length,
                                                       const UnpackBudget& budget) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & kTreeFileMask);
  if (fd < 0) return os_failure("无法解包更新", errno);
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t end = 0;
  std::expected<std::uint64_t, std::string> result;
  while (true) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK || offset < 0) {
      result = std::unexpected(std::string("更新包已损坏"));
      break;
    }
    // Checked before anything of the block reaches the disk (and before the sum can wrap).
    const auto start = static_cast<std::uint64_t>(offset);
    if (start > budget.limits.max_member_bytes) {
      result = std::unexpected(std::string(kMemberTooLargeText));
      break;
    }
    end = std::max(end, start + size);
    if (auto excess = budget.excess(end)) {
      result = std::unexpected(std::move(*excess));
      break;
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      result = os_failure("无法解包更新", errno);
      break;
    }
    const auto* bytes = static_cast<const char*>(block);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < size) {
      result = os_failure("无法解包更新", errno != 0 ? errno : ENOSPC);
      break;
    }
  }
  // A member that ends in a hole would otherwise come out short.
  if (result && length >= 0) {
    end = std::max(end, static_cast<std::uint64_t>(length));
    if (auto excess = budget.excess(end)) {
      result = std::unexpected(std::move(*excess));
    } else if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
      result = os_failure("无法解包更新", errno);
    }
  }
  ::close(fd);
  if (result) result = end;
  return result;
}

// Makes the first `count` folders of `segments` under `base` that are not there yet, each
// counted in `budget` before it is made. Answers how many it made.
std::expected<std::size_t, std::string> make_dirs(const fs::path& base,
                                                  const std::vector<std::string>& segments,
                                                  std::size_t count, UnpackBudget& budget) {
  fs::path dir = base;
  std::size_t made = 0;
  for (std::size_t i = 0; i < count; ++i) {
    dir /= segments[i];
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return os_failure("无法解包更新", errno);
      if (auto refused = budget.add_folder()) return std::unexpected(std::move(*refused));
      if (::mkdir(dir.c_str(), 0755) != 0) return os_failure("无法解包更新", errno);
      ++made;
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(std::string("更新包的内容无效"));
    }
  }
  return made;
}

std::expected<void, std::string> check_tree(const fs::path& tree) {
  struct stat st {};
  const fs::path program = tree / kTreeProgram;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string("更新包中没有可运行的程序"));
  }
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Removes the staging folder a staged tree came in, never anything outside staging.
void remove_staged(const InstallLayout& layout, const fs::path& tree) {
  if (tree.parent_path().parent_path() == layout.staging()) remove_quietly(tree.parent_path());
}

}  // namespace

std::expected<InstallLayout, std::string> user_install_layout() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  fs::path data = *home / ".local/share";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') data = xdg;
  InstallLayout layout;
  layout.root = *home / ".local/lib/velmora";
  layout.bin_link = *home / ".local/bin/velmora";
  layout.desktop_file = data / "applications/net.orbenic.news.desktop";
  layout.icon_link = data / "icons/hicolor/512x512/apps/net.orbenic.news.png";
  return layout;
}

std::optional<std::string> installed_version_of(const InstallLayout& layout,
                                                const fs::path& program) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const fs::path versions = fs::canonical(layout.versions(), ec);
  if (ec) return std::nullopt;
  // versions/<v>/bin/velmora
  const fs::path tree = real.parent_path().parent_path();
  if (tree.parent_path() != versions) return std::nullopt;
  if (real != tree / kTreeProgram) return std::nullopt;
  return tree.filename().string();
}

std::expected<InstallLock, std::string> InstallLock::acquire(const InstallLayout& layout) {
  const fs::path path = layout.root / ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_failure("无法锁定安装目录", errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(std::string("另一个 Velmora 正在安装更新"));
    return os_failure("无法锁定安装目录", err);
  }
  return InstallLock(fd);
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> prepare_install_dirs(const InstallLayout& layout) {
  for (const fs::path& dir : {layout.versions(), layout.staging()}) {
    if (auto made = create_private_dirs(dir); !made) {
      return std::unexpected("无法创建安装目录：" + made.error());
    }
  }
  // Downloads wait here before they are verified: the folder is the user's alone, whatever
  // became of it since it was made.
  if (::chmod(layout.staging().c_str(), 0700) != 0) return os_failure("无法创建安装目录", errno);
  return {};
}

std::expected<fs::path, std::string> unpack_release(const InstallLayout& layout, int fd,
                                                    const UnpackLimits& limits) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return os_failure("无法读取更新包", errno);
  auto dir = make_temp_dir(layout.staging(), "unpack-");
  if (!dir) return std::unexpected(dir.error());
  const fs::path tree = *dir / "tree";
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    remove_quietly(*dir);
    return std::unexpected(std::move(text));
  };
  if (::mkdir(tree.c_str(), 0755) != 0) return fail("无法解包更新：" + os_error_text(errno));

  ArchiveReader reader;
  if (reader.a == nullptr) return fail("无法解包更新");
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  if (archive_read_open_fd(reader.a, fd, 64 * 1024) != ARCHIVE_OK) return fail("更新包已损坏");

  std::string top;
  UnpackBudget budget{limits};
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("更新包已损坏");
    const char* name = archive_entry_pathname(entry);
    auto segments = member_segments(name != nullptr ? name : "", top);
    if (!segments) return fail("更新包的内容无效");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      auto made = make_dirs(tree, *segments, segments->size(), budget);
      if (!made) return fail(made.error());
      // A folder entry is counted with the folders it made; one naming a folder already there
      // counts on its own.
      if (*made == 0) {
        if (auto refused = budget.add_entry()) return fail(std::move(*refused));
      }
      continue;
    }
    if (auto refused = budget.add_entry()) return fail(std::move(*refused));
    if (type != AE_IFREG || segments->empty() || archive_entry_hardlink(entry) != nullptr) {
      return fail("更新包的内容无效");
    }
    if (auto made = make_dirs(tree, *segments, segments->size() - 1, budget); !made) {
      return fail(made.error());
    }
    // A header that owns up to too much is refused before its file is made; one that claims
    // too little is caught by the count as its blocks are written.
    const la_int64_t claimed = archive_entry_size(entry);
    if (claimed > 0) {
      if (auto excess = budget.excess(static_cast<std::uint64_t>(claimed))) {
        return fail(std::move(*excess));
      }
    }
    fs::path path = tree;
    for (const auto& segment : *segments) path /= segment;
    auto written = extract_file(reader.a, path, archive_entry_perm(entry), claimed, budget);
    if (!written) return fail(written.error());
    budget.total += *written;
  }
  if (auto checked = check_tree(tree); !checked) return fail(checked.error());
  return tree;
}

std::expected<fs::path, std::string> stage_tree_copy(const InstallLayout& layout,
                                                     const fs::path& tree) {
  if (auto checked = check_tree(tree); !checked) return std::unexpected(checked.error());
  auto dir = make_temp_dir(layout.staging(), "copy-");
  if (!dir) return std::unexpected(dir.error());
  const fs::path copy = *dir / "tree";
  std::error_code ec;
  fs::copy(tree, copy, fs::copy_options::recursive, ec);
  if (ec) {
    remove_quietly(*dir);
    return std::unexpected("无法复制安装文件：" + ec.message());
  }
  return copy;
}

std::expected<fs::path, std::string> install_tree(const InstallLayout& layout, const fs::path& tree,
                                                  std::string_view version) {
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." ||
      version == "..") {
    return std::unexpected(std::string("无效的版本号"));
  }
  // The staging folder goes whatever happens (empty once the tree has moved).
  struct StagedCleanup {
    const InstallLayout& layout;
    const fs::path& tree;
    ~StagedCleanup() { remove_staged(layout, tree); }
  } cleanup{layout, tree};
  if (auto checked = check_tree(tree); !checked) return std::unexpected(checked.error());
  if (auto synced = sync_tree(tree); !synced) return std::unexpected(synced.error());

  const fs::path relative = fs::path("versions") / std::string(version);
  const fs::path target = layout.root / relative;
  std::error_code ec;
  // A folder of this version that "current" does not name is left from an earlier install of
  // it: it goes out of the way first (a rename cannot replace a folder that has contents).
  const fs::path current = fs::read_symlink(layout.current(), ec);
  const bool is_current = !ec && current == relative;
  if (is_current) {
    // Already installed and in use (by another copy of the program): only the links are
    // refreshed below.
  } else {
    if (fs::exists(fs::symlink_status(target, ec))) {
      auto aside = make_temp_dir(layout.staging(), "old-");
      if (!aside) return std::unexpected(aside.error());
      if (::rename(target.c_str(), (*aside / "tree").c_str()) != 0) {
        return os_failure("无法替换旧的安装", errno);
      }
      remove_quietly(*aside);
    }
    if (::rename(tree.c_str(), target.c_str()) != 0) return os_failure("无法安装更新", errno);
    (void)fsync_path(layout.versions(), true);

    // The switch: one rename of a new link over "current".
    if (auto switched = replace_link(layout.current(), relative); !switched) {
      return std::unexpected(switched.error());
    }
  }

  const fs::path program = layout.current() / kTreeProgram;
  for (const fs::path& dir : {layout.bin_link.parent_path(), layout.desktop_file.parent_path(),
                              layout.icon_link.parent_path()}) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("无法创建目录：" + ec.message());
  }
  if (auto linked = replace_link(layout.bin_link, program); !linked) {
    return std::unexpected(linked.error());
  }
  if (fs::exists(layout.current() / kTreeIcon, ec)) {
    if (auto linked = replace_link(layout.icon_link, layout.current() / kTreeIcon); !linked) {
      return std::unexpected(linked.error());
    }
  }
  if (auto entry = desktop_entry(target, layout.bin_link)) {
    if (auto written = replace_file(layout.desktop_file, *entry, 0644); !written) {
      return std::unexpected(written.error());
    }
  }
  return program;
}

std::expected<fs::path, std::string> install_from_tree(const InstallLayout& layout,
                                                       const fs::path& tree,
                                                       std::string_view version) {
  if (auto prepared = prepare_install_dirs(layout); !prepared) {
    return std::unexpected(prepared.error());
  }
  auto lock = InstallLock::acquire(layout);
  if (!lock) return std::unexpected(lock.error());
  auto staged = stage_tree_copy(layout, tree);
  if (!staged) return std::unexpected(staged.error());
  return install_tree(layout, *staged, version);
}

namespace {

// The entries of a folder; none when it cannot be read.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

void tidy_install(const InstallLayout& layout, const std::optional<std::string>& keep) {
  for (const fs::path& entry : entries_of(layout.staging())) remove_quietly(entry);
  std::error_code ec;
  const fs::path current = fs::read_symlink(layout.current(), ec);
  if (ec) return;  // without a current version, nothing in versions is known to be unused
  for (const fs::path& entry : entries_of(layout.versions())) {
    const std::string name = entry.filename().string();
    if (current == fs::path("versions") / name || (keep && *keep == name)) continue;
    remove_quietly(entry);
  }
}

}  // namespace velmora

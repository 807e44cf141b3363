/*
 * Opens and reads a file only when what lies at the path is a regular file. The type is checked
 * with stat before opening and again with fstat on the opened descriptor, since the path may
 * change in between.
 */
#include "core/files/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/settings/settings.h"

namespace velmora {

FileKind file_kind(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, and any failure, not only a missing entry, counts as kMissing.
  if (::stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kFolder;
  return FileKind::kOther;
}

std::string not_regular_text(const std::filesystem::path& path) {
  return path.filename().string() + " is not a regular file";
}

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path, int flags,
                                                  mode_t mode) {
  // A device is not even opened: opening one can have effects of its own.
  if (const FileKind kind = file_kind(path);
      kind != FileKind::kRegular && kind != FileKind::kMissing) {
    return std::unexpected(not_regular_text(path));
  }
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // What lies there may have changed since it was looked at.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_text(path));
  }
  return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string bytes;
  std::array<char, 16384> buffer;
  bool ok = true;
  // Reads until end of file or until more than `limit` bytes are held, so a caller sees an
  // oversized file by its size; the descriptor is closed on every path after opening.
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(*fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(*fd);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace velmora

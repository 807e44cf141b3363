#include "app/single_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "app/paths.h"
#include "core/files/plain_file.h"
#include "core/identity.h"
#include "core/settings/settings.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// FNV-1a: a stable name for a folder path, not a secret.
std::uint64_t path_hash(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool fits_socket_address(const fs::path& file) {
  return file.native().size() < sizeof(sockaddr_un{}.sun_path);
}

std::optional<sockaddr_un> socket_address(const fs::path& file) {
  if (!fits_socket_address(file)) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, file.c_str(), file.native().size() + 1);
  return address;
}

// A folder of ours to keep the files in, private as set-up keeps the settings folder; refused when
// it is a link or someone else's.
std::expected<void, std::string> own_private_dir(const fs::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " 不是本用户的文件夹");
  }
  restrict_to_owner(dir, 0700);
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<CopyPlace, std::string> copy_place(const fs::path& settings_dir,
                                                 const std::optional<fs::path>& runtime_dir) {
  // The settings folder itself holds the lock: every path that leads to it, in any environment,
  // finds the same file. A folder reached through a link (as dotfile managers keep it) is the
  // folder the link leads to, which must be this user's.
  if (auto made = create_private_dirs(settings_dir); !made) return std::unexpected(made.error());
  std::error_code ec;
  const fs::path folder = fs::canonical(settings_dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (auto own = own_private_dir(folder); !own) return std::unexpected(own.error());
  CopyPlace place{.lock_file = folder / "running.lock", .socket_file = std::nullopt};

  fs::path socket = folder / "running.sock";
  if (runtime_dir && runtime_dir->is_absolute() && fs::is_directory(*runtime_dir, ec)) {
    char name[32];
    std::snprintf(name, sizeof name, "i%016llx.sock",
                  static_cast<unsigned long long>(path_hash(folder.string())));
    const fs::path dir = *runtime_dir / kAppIdentifier;
    // A runtime folder this user cannot use (not writable, someone else's) leaves the socket
    // beside the lock; the lock keeps out a second copy all the same.
    if (own_private_dir(dir)) socket = dir / name;
  }
  if (fits_socket_address(socket)) place.socket_file = socket;
  return place;
}

std::expected<CopyPlace, std::string> copy_place_for_user() {
  auto settings_dir = config_dir();
  if (!settings_dir) return std::unexpected(settings_dir.error());
  std::optional<fs::path> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v == '/') runtime_dir = v;
  return copy_place(*settings_dir, runtime_dir);
}

// ---- CopyLock ----

std::expected<std::optional<CopyLock>, std::string> CopyLock::take(const fs::path& lock_file) {
  // Something other than a file in the lock's place (a named pipe, a socket, a link) is set aside
  // once, and the lock made anew. The lock taken must still be the file at the lock's path: a
  // start that set aside what it found at the same moment may have moved this one away.
  bool set_aside = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat seen {};
    if (::lstat(lock_file.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode) && !set_aside) {
      set_aside = true;
      fs::path aside = lock_file;
      aside += ".bad";
      if (::rename(lock_file.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error_text(errno));
      }
    }
    int fd = ::open(lock_file.c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return std::unexpected(not_regular_text(lock_file));
    }
    restrict_to_owner(lock_file, 0600);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::optional<CopyLock>{};
      return std::unexpected(os_error_text(err));
    }
    struct stat now {};
    if (::lstat(lock_file.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      return std::optional<CopyLock>(CopyLock(fd));
    }
    ::close(fd);
  }
  return std::unexpected(lock_file.filename().string() + " keeps changing");
}

void CopyLock::name_door(const std::optional<fs::path>& socket_file) {
  // A failed write leaves a start from another environment only unable to knock; the lock
  // still keeps it out.
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || !socket_file) return;
  const std::string& text = socket_file->native();
  (void)::pwrite(fd_, text.data(), text.size(), 0);
}

CopyLock::CopyLock(CopyLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CopyLock& CopyLock::operator=(CopyLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CopyLock::~CopyLock() { close_fd(fd_); }

// ---- CopyDoor ----

std::expected<CopyDoor, std::string> CopyDoor::open(const fs::path& socket_file) {
  auto address = socket_address(socket_file);
  if (!address) return std::unexpected(std::string("套接字路径过长"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  (void)::unlink(socket_file.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  return CopyDoor(fd, socket_file);
}

CopyDoor::CopyDoor(CopyDoor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}

CopyDoor& CopyDoor::operator=(CopyDoor&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

CopyDoor::~CopyDoor() { release(); }

void CopyDoor::release() {
  if (fd_ < 0) return;
  // Unlinked first: a start that comes now finds no door and waits for the lock instead.
  (void)::unlink(file_.c_str());
  close_fd(fd_);
}

int CopyDoor::take_knocks() {
  int count = 0;
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR) continue;
      return count;
    }
    ::close(client);
    ++count;
  }
}

bool knock(const fs::path& socket_file) {
  auto address = socket_address(socket_file);
  if (!address) return false;
  // Non-blocking: a copy too busy to accept (its backlog full) counts as no answer, not a hang.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (result != 0 && errno == EINTR);
  ::close(fd);
  return result == 0;
}

namespace {

// The socket path the running copy wrote into its lock file; none when it wrote none.
std::optional<fs::path> recorded_door(const fs::path& lock_file) {
  struct stat st {};
  if (::lstat(lock_file.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  auto fd = open_regular_file(lock_file, O_RDONLY);
  if (!fd) return std::nullopt;
  char buffer[sizeof(sockaddr_un{}.sun_path)];
  const ssize_t n = ::read(*fd, buffer, sizeof buffer);
  ::close(*fd);
  if (n <= 0 || buffer[0] != '/') return std::nullopt;
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

bool knock_running_copy(const CopyPlace& place) {
  const std::optional<fs::path> recorded = recorded_door(place.lock_file);
  if (recorded && knock(*recorded)) return true;
  return place.socket_file && place.socket_file != recorded && knock(*place.socket_file);
}

// ---- the claim ----

std::expected<CopyClaim, std::string> claim_copy(const CopyPlace& place,
                                                 std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = CopyLock::take(place.lock_file);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) {
      CopyClaim claim;
      claim.lock = std::move(**lock);
      if (place.socket_file) {
        if (auto door = CopyDoor::open(*place.socket_file)) {
          claim.door = std::move(*door);
        } else {
          claim.door_error = door.error();
        }
      }
      claim.lock->name_door(claim.door ? place.socket_file : std::nullopt);
      return claim;
    }
    if (knock_running_copy(place)) {
      CopyClaim claim;
      claim.outcome = CopyClaim::Outcome::kOtherShown;
      return claim;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      CopyClaim claim;
      claim.outcome = CopyClaim::Outcome::kOtherRunning;
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velmora

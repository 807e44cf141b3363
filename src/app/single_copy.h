#pragma once

// One running copy per settings folder. Two copies on the same settings.json would each save it
// from their own memory, and the last writer would win. The running copy holds an advisory lock
// (flock) on a file in its settings folder, and listens on a socket; a second start finds the
// lock held, knocks on the socket so that the running copy shows itself, and ends. The kernel
// drops the lock with the process, so a copy that crashed never blocks a start.
//
// The lock's place follows from the settings folder alone, so starts from different
// environments (with and without XDG_RUNTIME_DIR) meet at the same lock. The socket may sit in
// the runtime folder; the running copy writes its path into the lock file, where a later start
// from any environment finds it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Where the copy of one settings folder keeps its lock and its socket.
struct CopyPlace {
  std::filesystem::path lock_file;
  // None when the path would not fit a Unix socket address: the lock alone then keeps out a
  // second copy, which just cannot bring the first one forward.
  std::optional<std::filesystem::path> socket_file;
};

// The lock is running.lock in the settings folder, links resolved (a folder that is not this
// user's is refused). The socket is <runtime_dir>/net.orbenic.news/i<hash of that folder>.sock,
// or beside the lock as running.sock when there is no runtime folder or this user cannot use it.
// Creates the folders (0700) it needs.
std::expected<CopyPlace, std::string> copy_place(
    const std::filesystem::path& settings_dir,
    const std::optional<std::filesystem::path>& runtime_dir);

// copy_place for this user's settings folder and $XDG_RUNTIME_DIR.
std::expected<CopyPlace, std::string> copy_place_for_user();

// The lock of the running copy: held from take() until destroyed. The descriptor is close-on-exec,
// so no program this copy starts (web processes, the updater's restart) keeps it.
class CopyLock {
 public:
  // Takes the lock without waiting; an empty optional when another process holds it. Something
  // other than a file at the lock's path is set aside as running.lock.bad first.
  static std::expected<std::optional<CopyLock>, std::string> take(
      const std::filesystem::path& lock_file);

  // Replaces what the lock file says with the path of this copy's socket (none: empty).
  void name_door(const std::optional<std::filesystem::path>& socket_file);

  CopyLock(CopyLock&& other) noexcept;
  CopyLock& operator=(CopyLock&& other) noexcept;
  CopyLock(const CopyLock&) = delete;
  CopyLock& operator=(const CopyLock&) = delete;
  ~CopyLock();

 private:
  explicit CopyLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The running copy's socket. Every connection is a request to show the main window; nothing is
// read from it, so what another program sends cannot steer this one.
class CopyDoor {
 public:
  // Replaces any socket file left by a copy that ended (only the lock holder opens the door).
  static std::expected<CopyDoor, std::string> open(const std::filesystem::path& socket_file);

  CopyDoor(CopyDoor&& other) noexcept;
  CopyDoor& operator=(CopyDoor&& other) noexcept;
  CopyDoor(const CopyDoor&) = delete;
  CopyDoor& operator=(const CopyDoor&) = delete;
  // Closes the socket and removes its file.
  ~CopyDoor();

  // The listening descriptor (non-blocking), to watch for readability.
  int fd() const { return fd_; }
  // Accepts and closes every waiting connection; answers how many there were.
  int take_knocks();

 private:
  CopyDoor(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}
  void release();
  int fd_ = -1;
  std::filesystem::path file_;
};

// Connects to a running copy's socket: true when a copy was listening there.
bool knock(const std::filesystem::path& socket_file);

// Knocks on the door the running copy wrote into the lock file, then on the place's own socket:
// true when a copy answered at either.
bool knock_running_copy(const CopyPlace& place);

// What a start is to do.
struct CopyClaim {
  enum class Outcome {
    kRun,          // this is the running copy: `lock` (and `door` when it could open) are held
    kOtherShown,   // another copy runs and was asked to show its main window
    kOtherRunning  // another copy holds the lock but could not be asked (no socket answered)
  };
  Outcome outcome = Outcome::kRun;
  std::optional<CopyLock> lock;
  std::optional<CopyDoor> door;
  std::string door_error;  // why the door could not open, when it could not
};

// Takes the lock, or knocks on the running copy's door. A copy that is just starting (locked,
// door not yet open) or just ending (door closed, lock not yet dropped) answers neither: both are
// tried again until `patience` has passed.
std::expected<CopyClaim, std::string> claim_copy(const CopyPlace& place,
                                                 std::chrono::milliseconds patience);

}  // namespace velmora

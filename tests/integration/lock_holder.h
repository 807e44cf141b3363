#pragma once

// Another program holding the message cache's lock (cache_lock_child), for as long as a test
// needs.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::testing {

// cache_lock_child, holding the lock from its "held" until release().
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& file, const std::string& sql) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::execl(CACHE_LOCK_CHILD, CACHE_LOCK_CHILD, file.c_str(), sql.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    pollfd ready{from_child[0], POLLIN, 0};
    char said[5] = {};
    held_ = ::poll(&ready, 1, 10'000) == 1 && ::read(from_child[0], said, 4) == 4 &&
            std::string(said) == "held";
    ::close(from_child[0]);
  }
  ~LockHolder() { release(); }

  bool held() const { return held_; }

  // Its input closes: it lets go and ends.
  void release() {
    if (pid_ <= 0) return;
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  bool held_ = false;
};

}  // namespace velmora::testing

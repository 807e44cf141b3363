#include "app/update/relaunch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/settings/settings.h"

extern char** environ;

namespace velmora {

std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& program) {
  // Everything the child needs is made before the fork: after it, in a process of many
  // threads, the child may only make async-signal-safe calls.
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected("无法重新启动：" + os_error_text(errno));
  if (child > 0) return {};

  ::setsid();
  // Only the standard streams stay open: the parent's windows, sockets and pipes are not the
  // new program's, and the parent's helpers must see them close when the parent ends.
  ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Once the parent is gone, so is its lock on the settings folder (the kernel closes a process's
  // files before it hands its children on), and the new program starts as the running copy.
  const timespec pause{0, 50'000'000};
  for (int i = 0; i < 400 && ::getppid() == parent; ++i) ::nanosleep(&pause, nullptr);
  ::execve(argv[0], argv, environ);
  ::_exit(127);
}

}  // namespace velmora

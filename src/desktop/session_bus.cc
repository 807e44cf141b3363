#include "desktop/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::desktop {

namespace {

using Clock = std::chrono::steady_clock;

bool has_session_bus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  // GLib's own fallback when the variable is unset: the user bus of a systemd session.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    if (stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

// The address the daemon prints on its first line, or empty when it ends or stays silent.
std::string read_address(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = Clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) return {};
  }
  text.resize(text.find('\n'));
  return text;
}

void end_group(pid_t group) {
  kill(-group, SIGTERM);
  int status = 0;
  // The daemon is ours to reap; what it started is reaped by whoever inherits it.
  for (int i = 0; i < 50; ++i) {
    const pid_t done = waitpid(group, &status, WNOHANG);
    if (done == group || (done < 0 && errno != EINTR)) return;
    usleep(20'000);
  }
  kill(-group, SIGKILL);
  waitpid(group, &status, 0);
}

}  // namespace

std::unique_ptr<OwnSessionBus> OwnSessionBus::start_if_missing() {
  if (has_session_bus()) return nullptr;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  if (pid == 0) {
    // A group of its own, so that the bus and what it starts can be ended together, and a
    // SIGTERM should the program die without ending it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // The address goes to descriptor 3, which nothing else writes to.
    if (out[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(out[1], 3);  // the copy is not closed on exec
    }
    // What the bus and the services it starts print (the accessibility registry's greeting, a
    // file limit it may not raise) is nothing the user can act on: kept off the terminal.
    if (const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC); quiet >= 0) {
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
    }
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--syslog-only",
           "--print-address=3", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Set on both sides: whichever runs first, the group exists before anyone signals it.
  setpgid(pid, pid);
  close(out[1]);
  const std::string address = read_address(out[0], std::chrono::seconds(5));
  close(out[0]);
  std::unique_ptr<OwnSessionBus> bus(new OwnSessionBus(pid));
  if (address.empty()) {
    std::fprintf(stderr, "Velmora：无法启动会话总线（dbus-daemon）\n");
    return nullptr;  // ends whatever started
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return bus;
}

OwnSessionBus::~OwnSessionBus() { end_group(daemon_); }

}  // namespace velmora::desktop

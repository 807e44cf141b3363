#include "service/accepted_sockets.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

// httplib accepts connections itself and hands its handlers neither the socket nor a hook at
// accept time, yet a scripted answer must close or reset its own connection. The service therefore
// wraps accept(): each new connection's socket is noted with its two ports while it is certainly
// open, on the thread that made it, so a lookup never touches descriptors other threads may be
// closing.

namespace velmora::testing {

namespace {

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

using Ports = std::pair<int, int>;  // own port, peer port

struct Registry {
  std::mutex mutex;
  std::map<int, Ports> by_socket;  // one entry a descriptor: a reused descriptor replaces its entry
};

Registry& registry() {
  static Registry r;
  return r;
}

void note(int sock) {
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len) != 0) return;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  const Ports ports{port_of(own), port_of(peer)};
  if (ports.first < 0 || ports.second < 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A closed connection's entry lingers until its descriptor is reused; an entry with the same
  // ports on another descriptor is such a leftover and would shadow the new connection.
  std::erase_if(r.by_socket, [&](const auto& e) { return e.second == ports; });
  r.by_socket[sock] = ports;
}

template <typename Fn>
Fn next_definition(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym answers untyped addresses
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The kernel's accept, where no later definition was found (a C library linked statically, or
// one that names it otherwise): a connection is never refused for want of the symbol.
int kernel_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return static_cast<int>(syscall(SYS_accept4, fd, addr, len, flags));
}

}  // namespace

int accepted_socket(int local_port, int remote_port) {
  if (local_port <= 0 || remote_port <= 0) return -1;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [sock, ports] : r.by_socket) {
    if (ports == Ports{local_port, remote_port}) return sock;
  }
  return -1;
}

}  // namespace velmora::testing

// These replace the C library's definitions for the whole program (httplib calls accept()); each
// passes the call on to the next definition (the C library's, or a sanitizer's in between), or to
// the kernel where there is none.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const Accept next = velmora::testing::next_definition<Accept>("accept");
  const int sock = next != nullptr ? next(fd, addr, len)
                                   : velmora::testing::kernel_accept4(fd, addr, len, 0);
  if (sock >= 0) velmora::testing::note(sock);
  return sock;
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept4 next = velmora::testing::next_definition<Accept4>("accept4");
  const int sock = next != nullptr ? next(fd, addr, len, flags)
                                   : velmora::testing::kernel_accept4(fd, addr, len, flags);
  if (sock >= 0) velmora::testing::note(sock);
  return sock;
}

#pragma once

#include <sys/types.h>

#include <memory>

namespace velmora::desktop {

// A D-Bus session bus of the program's own, for a start that finds none. Without one, GLib
// would launch a bus for the X display that outlives the program, together with everything the
// bus starts (the accessibility bus, a notification service). This bus and what it starts run in
// one process group that ends when the object goes; should the program die first, the bus gets
// SIGTERM from the kernel and its services end with their bus.
class OwnSessionBus {
 public:
  // Starts a bus and points DBUS_SESSION_BUS_ADDRESS at it when the environment names no bus and
  // none is at $XDG_RUNTIME_DIR/bus. Null when there is a bus already or none can be started (the
  // program then goes on as GLib decides). Call before any thread starts and before GTK.
  static std::unique_ptr<OwnSessionBus> start_if_missing();

  ~OwnSessionBus();
  OwnSessionBus(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(const OwnSessionBus&) = delete;

 private:
  explicit OwnSessionBus(pid_t daemon) : daemon_(daemon) {}
  pid_t daemon_;  // also the id of the process group
};

}  // namespace velmora::desktop

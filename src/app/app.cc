/*
 * Owns the application's shared handles: a state registered once and published through an atomic
 * pointer, and an updater built lazily under a mutex.
 */
#include "app/app.h"

#include "app/fatal.h"
#include "app/update/update_facility.h"

namespace velmora {

App::App(Shell& shell, TaskRuntime& runtime)
    : shell_(shell), runtime_(runtime), settings_queue_(runtime, TaskLane::kLocal) {}

App::~App() = default;

void App::manage(std::unique_ptr<AppState> state) {
  if (state_) fatal("application state registered twice");
  state_ = std::move(state);
  // The release store pairs with the acquire load in state(), so a thread that sees the pointer
  // also sees the fully built state.
  state_ptr_.store(state_.get(), std::memory_order_release);
}

UpdateService& App::updates() {
  std::lock_guard lock(updates_mutex_);
  if (!updates_) {
    updates_ = std::make_unique<UpdateService>(*this, UpdateService::for_app(updater_settings));
  }
  return *updates_;
}

void App::set_updates(std::unique_ptr<UpdateService> service) {
  std::lock_guard lock(updates_mutex_);
  updates_ = std::move(service);
}

}  // namespace velmora

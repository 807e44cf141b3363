#include "app/app.h"

#include "app/fatal.h"

namespace velmora {

void App::manage(std::unique_ptr<AppState> state) {
  if (state_) fatal("application state registered twice");
  state_ = std::move(state);
  state_ptr_.store(state_.get(), std::memory_order_release);
}

}  // namespace velmora

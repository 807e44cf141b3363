#pragma once

#include <expected>
#include <string>

#include "app/app.h"

namespace velmora {

// The application's set-up step: folders, settings, the signed-in user's cache, the shared HTTP
// client and the state, then the window handlers and the splash timer. Runs once, before any
// page command; an error means the program cannot start.
std::expected<void, std::string> setup_app(App& app);

// Reveals the main window once the splash has stayed its full time, unless the pages ended the
// splash before.
void start_splash_timer(App& app);

}  // namespace velmora

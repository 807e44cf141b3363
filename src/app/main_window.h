#pragma once

#include "app/app.h"

namespace velmora {

// The one way the main window comes up: hides the bubble and the toast, hides and closes the
// splash if it is still there, then un-minimises, shows and focuses "main". Window errors are
// ignored.
void reveal_main_window(App& app);

// Attaches the main window's event handler (focus tracking and close-to-bubble).
void register_main_window_events(App& app);

}  // namespace velmora

#pragma once

namespace velmora::desktop {

class GtkShell;

// A hidden self-check for the smoke test (VELMORA_SELFTEST=1). After set-up it calls commands
// through the real page bridge from the main page and the splash page, waits until the splash
// has gone and the main window is shown, closes the main window to the bubble and calls the
// bubble page's bridge. It prints "SELFTEST PASS" and ends the program with 0, or prints
// "SELFTEST FAIL: <reason>" and ends it with 1.
void start_selftest(GtkShell& shell);

}  // namespace velmora::desktop

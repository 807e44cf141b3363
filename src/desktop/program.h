#pragma once

#include <functional>

namespace velmora::desktop {

class GtkShell;

struct ProgramOptions {
  // Page console messages go to standard output.
  bool console_to_stdout = false;
  // Runs on the UI thread once set-up succeeded, before the loop starts (the test build's
  // self-check hooks in here).
  std::function<void(GtkShell&)> after_setup;
  // One running copy per settings folder: a second start shows the first copy's main window and
  // ends. The self-check build opts out, so that it never passes by knocking on another copy.
  bool single_copy = true;
};

// The desktop program: windows, set-up, the page bridge and the GTK loop. Answers the exit code.
int run_program(int argc, char** argv, const ProgramOptions& options = {});

}  // namespace velmora::desktop

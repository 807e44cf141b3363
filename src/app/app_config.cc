/*
 * Declares the two start-up windows: a hidden, fixed-size, frameless, transparent main window, and
 * a visible frameless splash that stays on top and out of the taskbar.
 */
#include "app/app_config.h"

#include "core/identity.h"

namespace velmora {

std::vector<WindowConfig> declared_windows() {
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 420;
  main.height = 680;
  main.min_width = 420;
  main.min_height = 620;
  main.center = true;
  main.resizable = false;
  // Starts hidden; the splash timer later shows it (App::splash_timeout).
  main.visible = false;
  main.focus = true;
  main.decorations = false;
  main.transparent = true;

  WindowConfig splash;
  splash.label = "splash";
  splash.url = "splash.html";
  splash.title = kProductName;
  splash.width = 720;
  splash.height = 402;
  splash.center = true;
  splash.resizable = false;
  splash.visible = true;
  splash.focus = true;
  splash.decorations = false;
  splash.always_on_top = true;
  splash.skip_taskbar = true;
  return {main, splash};
}

}  // namespace velmora

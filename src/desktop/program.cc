// The desktop program. GTK 3 and WebKitGTK show the embedded pages; the application behind them
// is the same one the headless driver runs, here on the real shell.

#include "desktop/program.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/app_config.h"
#include "app/main_window.h"
#include "app/setup.h"
#include "app/single_copy.h"
#include "app/update/install.h"
#include "core/identity.h"
#include "core/runtime/task_runtime.h"
#include "desktop/caret_blink.h"
#include "desktop/desktop_facilities.h"
#include "desktop/gtk_shell.h"
#include "desktop/page_bridge.h"
#include "desktop/session_bus.h"
#include "desktop/sound_player.h"
#include "desktop/web_context.h"

namespace velmora::desktop {

namespace {

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// Tests and benchmarks on machines without an audio device: VELMORA_SOUND_RECORD_DIR=DIR writes
// each sound to DIR as a WAV file in place of playing it.
std::optional<std::filesystem::path> sound_record_dir() {
  const char* dir = std::getenv("VELMORA_SOUND_RECORD_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (wanted == argv[i]) return true;
  }
  return false;
}

// Start-up measurements (bench/desktop_bench.sh): with VELMORA_REPORT_FIRST_PAINT=1, one line
// "first-paint-us N" on the error output at the splash's first draw after its page has loaded,
// N being CLOCK_MONOTONIC in microseconds. The bare WebKitGTK program of the benchmark reports
// its first frame the same way.
void report_first_paint(WebKitWebView* view) {
  struct Loaded {
    bool finished = false;
  };
  auto* loaded = new Loaded;  // freed with the second handler, after the line
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Loaded*>(data)->finished = true;
                   }),
                   loaded);
  g_signal_connect_data(
      view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
        if (!static_cast<Loaded*>(data)->finished) return FALSE;
        std::fprintf(stderr, "first-paint-us %lld\n",
                     static_cast<long long>(g_get_monotonic_time()));
        g_signal_handlers_disconnect_by_data(widget, data);
        return FALSE;
      }),
      loaded, [](gpointer data, GClosure*) { delete static_cast<Loaded*>(data); }, G_CONNECT_AFTER);
}

// `velmora --install`, run from an unpacked release: installs that release for this user (see
// the README) and ends. Needs no display.
int install_for_user() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto layout = user_install_layout();
  if (ec || !layout) {
    std::fprintf(stderr, "Velmora 安装失败：找不到程序或用户目录\n");
    return 1;
  }
  const std::filesystem::path tree = program.parent_path().parent_path();
  auto installed = install_from_tree(*layout, tree, kAppVersion);
  if (!installed) {
    std::fprintf(stderr, "Velmora 安装失败：%s\n", installed.error().c_str());
    return 1;
  }
  std::printf("Velmora %s 已安装到 %s\n启动命令：%s\n", kAppVersion, layout->root.c_str(),
              layout->bin_link.c_str());
  return 0;
}

// The updater's endpoint and key are settings: built in, and replaceable through the
// environment (the tests point the updater at a local server and a key of their own).
void apply_updater_overrides(App& app) {
  if (const char* endpoint = std::getenv("VELMORA_UPDATER_ENDPOINT"); endpoint && *endpoint) {
    app.updater_settings.endpoint = endpoint;
  }
  if (const char* key = std::getenv("VELMORA_UPDATER_PUBKEY"); key && *key) {
    app.updater_settings.public_key = key;
  }
}

// Tests may shorten the timers through the environment.
void apply_timer_overrides(App& app) {
  if (const char* ms = std::getenv("VELMORA_SPLASH_TIMEOUT_MS")) {
    app.splash_timeout = std::chrono::milliseconds(std::atoll(ms));
  }
  if (const char* ms = std::getenv("VELMORA_TOAST_TIMEOUT_MS")) {
    app.toast_timeout = std::chrono::milliseconds(std::atoll(ms));
  }
}

// Decides, before any window or file is touched, whether this start is the running copy for its
// settings folder; if so, `held` keeps the lock and the door. False when another copy runs (it
// has been asked to show itself, or could not be asked) and this start should just end. A lock
// that cannot be made at all does not keep the user from the program: it runs unguarded.
bool claim_this_copy(std::optional<CopyClaim>& held) {
  auto place = copy_place_for_user();
  if (!place) {
    std::fprintf(stderr, "Velmora：无法检查是否已在运行（%s）\n", place.error().c_str());
    return true;
  }
  // Long enough to see out a copy that is just starting or just ending; a running one answers
  // the first knock.
  auto claim = claim_copy(*place, std::chrono::seconds(2));
  if (!claim) {
    std::fprintf(stderr, "Velmora：无法检查是否已在运行（%s）\n", claim.error().c_str());
    return true;
  }
  switch (claim->outcome) {
    case CopyClaim::Outcome::kOtherShown:
      std::fprintf(stderr, "Velmora 已在运行，已切换到它的窗口\n");
      return false;
    case CopyClaim::Outcome::kOtherRunning:
      std::fprintf(stderr, "Velmora 已在运行\n");
      return false;
    case CopyClaim::Outcome::kRun: break;
  }
  if (!claim->door_error.empty()) {
    std::fprintf(stderr, "Velmora：再次启动时将无法切换到本窗口（%s）\n",
                 claim->door_error.c_str());
  }
  held = std::move(*claim);
  return true;
}

struct DoorWatch {
  CopyDoor* door;
  App* app;
};

// A knock is a later start of the program: it wants what show_main_window shows.
guint watch_door(CopyDoor& door, App& app) {
  return g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, door.fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* watch = static_cast<DoorWatch*>(data);
        if (watch->door->take_knocks() > 0) reveal_main_window(*watch->app);
        return G_SOURCE_CONTINUE;
      },
      new DoorWatch{&door, &app}, [](gpointer data) { delete static_cast<DoorWatch*>(data); });
}

}  // namespace

int run_program(int argc, char** argv, const ProgramOptions& program) {
  if (argc == 2 && std::string_view(argv[1]) == "--install") return install_for_user();

  // Held until the program returns; the kernel drops it if the program dies.
  std::optional<CopyClaim> copy;
  if (program.single_copy && !claim_this_copy(copy)) return 0;

  // Before GTK and before any thread: with no session bus, one of the program's own that ends
  // with it.
  const auto own_bus = OwnSessionBus::start_if_missing();

  // X11 first: keep-above, skip-taskbar, window positions and move-drags all work there, while
  // Wayland ignores most of them. GDK_BACKEND still decides when the user sets it.
  if (std::getenv("GDK_BACKEND") == nullptr) gdk_set_allowed_backends("x11,*");
  apply_webkit_environment_defaults();
  g_set_prgname(kAppIdentifier);  // the window class the desktop entry names
  g_set_application_name(kProductName);

  // WebKitWebDriver starts the program with --automation; the variable serves everyone else.
  const bool automation = env_is_one("VELMORA_AUTOMATION") ||
                          has_argument(argc, argv, "--automation");

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Velmora 无法启动：没有可用的图形显示"
                         "（DISPLAY / WAYLAND_DISPLAY 未设置或无法连接）\n");
    return 1;
  }
  stop_caret_blink_when_idle();

  GtkShell shell({.automation = automation, .console_to_stdout = program.console_to_stdout});
  // Started now, so that its sound system is loaded while the splash shows.
  SoundPlayer sounds(sound_record_dir());
  DesktopFacilities facilities(shell, sounds);
  PageBridge bridge(facilities);
  shell.attach(bridge);
  int exit_code = 0;
  {
    TaskRuntime runtime;
    App app(shell, runtime);
    apply_timer_overrides(app);
    apply_updater_overrides(app);
    bridge.attach(app);

    // The visible splash first, so that it is the first thing painted; the hidden main window's
    // page loads behind it.
    std::vector<WindowConfig> windows = declared_windows();
    std::stable_partition(windows.begin(), windows.end(),
                          [](const WindowConfig& c) { return c.visible; });
    for (const auto& config : windows) {
      if (auto made = shell.create_window(config); !made) {
        std::fprintf(stderr, "[window] %s: %s\n", config.label.c_str(), made.error().c_str());
      }
    }
    if (env_is_one("VELMORA_REPORT_FIRST_PAINT")) {
      if (WebKitWebView* splash = shell.web_view("splash")) report_first_paint(splash);
    }
    // Set-up runs before the loop serves anything: no page call is answered without the state.
    if (auto setup = setup_app(app); !setup) {
      std::fprintf(stderr, "Velmora 启动失败：%s\n", setup.error().c_str());
      shell.stop();
      runtime.shutdown(std::chrono::seconds(5));
      return 1;
    }
    if (program.after_setup) program.after_setup(shell);
    guint door_watch = 0;
    if (copy && copy->door) door_watch = watch_door(*copy->door, app);

    // A polite end on SIGINT and SIGTERM: the loop returns and the runtime stops its tasks.
    for (int signal_number : {SIGINT, SIGTERM}) {
      g_unix_signal_add(
          signal_number,
          [](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->exit(0);
            return G_SOURCE_CONTINUE;
          },
          &shell);
    }

    gtk_main();
    // The door closes first: a start from now on waits for the lock instead of knocking on a
    // copy that is ending.
    if (door_watch != 0) g_source_remove(door_watch);
    if (copy) copy->door.reset();
    shell.stop();
    runtime.shutdown(std::chrono::seconds(5));
    exit_code = shell.exit_code();
  }
  return exit_code;
}

}  // namespace velmora::desktop

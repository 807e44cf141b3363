// The engine workarounds (engine_workarounds.h): each applied on the engine versions it was
// measured on and on no other, and, where the running engine is one of them, doing what it is
// there for on a real display: the caret put at rest and woken by input, the page's synchronous
// collection, the web process's allocator on its slower pace, compositing switched off. Needs a
// display: CMake runs it under xvfb-run.
#include "desktop/engine_workarounds.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/caret_blink.h"
#include "desktop/web_context.h"
#include "desktop/web_extension/scavenger_period.h"

namespace velmora::desktop {
namespace {

namespace workaround = engine_workaround;

workaround::EngineVersion running() {
  return {webkit_get_major_version(), webkit_get_minor_version()};
}

template <class Done>
bool spin_until(Done done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(EngineWorkarounds, ApplyOnlyOnTheEngineVersionsTheyWereMeasuredOn) {
  workaround::Workaround measured = workaround::kCaretRest;
  measured.first = {2, 48};
  measured.last = {2, 50};
  const struct {
    workaround::EngineVersion running;
    bool applies;
  } cases[] = {{{2, 47}, false}, {{2, 48}, true}, {{2, 50}, true},
               {{2, 51}, false}, {{3, 0}, false}, {{1, 49}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(workaround::applies(measured, c.running), c.applies)
        << c.running.major << "." << c.running.minor;
  }
}

// A page served as the program's own (app://), where the web process extension gives its function,
// with a text field; the page counts the times a caret was placed.
constexpr const char* kPage = R"(<!doctype html><html><body><input id="field" value="abcd">
<script>
  window.placed = 0;
  const place = HTMLInputElement.prototype.setSelectionRange;
  HTMLInputElement.prototype.setSelectionRange = function (...range) {
    window.placed += 1;
    return place.apply(this, range);
  };
</script></body></html>)";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, body, -1, "text/html");
  g_object_unref(body);
}

class EngineOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_web_extensions_directory(context_, VELMORA_WEB_EXTENSIONS_DIR);
    webkit_web_context_register_uri_scheme(context_, "app", serve_page, nullptr, nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, "app://localhost/");
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  }

  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // Runs a script in the page and answers its result as text ("" on failure).
  std::string evaluate(const char* script) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view_, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                           res, nullptr)) {
            gchar* text = jsc_value_to_string(value);
            r->text = text;
            g_free(text);
            g_object_unref(value);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    return result.text;
  }

  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

gint blink_time() {
  gint ms = 0;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &ms, nullptr);
  return ms;
}

// A key press as the display delivers it: through GDK's event handler.
void press_shift(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = GDK_KEY_Shift_L;
  event->key.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gdk_display_put_event(gdk_display_get_default(), event);
  gdk_event_free(event);
}

TEST_F(EngineOnDisplay, CaretRestsAfterTheDesktopTimeoutAndBlinksAgainAtTheNextKey) {
  constexpr gint kDesktopBlinkMs = 1000;
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time",
               kDesktopBlinkMs, "gtk-cursor-blink-timeout", 1, nullptr);
  evaluate(
      "const f = document.getElementById('field'); f.focus(); f.setSelectionRange(2, 2); 'ok'");
  const int placed = std::stoi(evaluate("String(window.placed)"));

  const bool applied = stop_caret_blink_when_idle();
  ASSERT_EQ(applied, workaround::applies(workaround::kCaretRest, running()));
  if (!applied) {
    // The engine's own blinking: nothing is changed once the timeout has passed.
    const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    spin_until([&] { return std::chrono::steady_clock::now() > past; });
    EXPECT_EQ(blink_time(), kDesktopBlinkMs);
    EXPECT_EQ(evaluate("String(window.placed)"), std::to_string(placed));
    return;
  }
  ASSERT_TRUE(spin_until([] { return blink_time() == G_MAXINT; })) << blink_time();
  // Each view's caret is placed anew to take the resting time up, in the field that had it.
  EXPECT_TRUE(spin_until([&] { return std::stoi(evaluate("String(window.placed)")) > placed; }));
  EXPECT_EQ(evaluate("document.activeElement.id + ':' + document.activeElement.selectionStart"),
            "field:2");

  press_shift(window_);
  EXPECT_TRUE(spin_until([] { return blink_time() == kDesktopBlinkMs; })) << blink_time();
  // And at rest again after a further quiet timeout.
  EXPECT_TRUE(spin_until([] { return blink_time() == G_MAXINT; })) << blink_time();
}

TEST_F(EngineOnDisplay, PageCollectsAtOnceOnlyWhereMeasured) {
  EXPECT_EQ(evaluate("String(window.velmoraReleaseMemory())"),
            workaround::applies(workaround::kSynchronousCollection, running()) ? "true" : "false");
  // Another origin's page does not get the function.
  webkit_web_view_load_html(view_, "<p>x</p>", "http://localhost/");
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  EXPECT_EQ(evaluate("typeof window.velmoraReleaseMemory"), "undefined");
}

// The web processes this test started (its children), by their pids.
std::vector<int> web_processes() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() &&
        text.substr(open + 1, close - open - 1).starts_with("WebKitWebProc")) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The value of a double that a shared library exports, as another process holding the same
// library has it: the symbol's place in this process, moved to where that process loaded the file.
std::optional<double> exported_double_in(int pid, const char* symbol) {
  void* here = dlsym(RTLD_DEFAULT, symbol);
  Dl_info info{};
  if (here == nullptr || dladdr(here, &info) == 0) return std::nullopt;
  char real[PATH_MAX];
  if (realpath(info.dli_fname, real) == nullptr) return std::nullopt;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (path != real || std::stoull(offset, nullptr, 16) != 0) continue;
    const auto base = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const auto at = base + (reinterpret_cast<std::uintptr_t>(here) -
                            reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) return std::nullopt;
    double value = 0;
    const bool read_whole = pread(mem, &value, sizeof value, static_cast<off_t>(at)) ==
                            sizeof value;
    close(mem);
    if (!read_whole) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

TEST_F(EngineOnDisplay, WebProcessAllocatorGivesMemoryBackOnTheSlowerPaceOnlyWhereMeasured) {
  const bool applies = workaround::applies(workaround::kScavengerPeriod, running());
  void* symbol = dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
  if (symbol == nullptr) {
    // An engine without the global: nothing to set, and nowhere it may be claimed.
    EXPECT_FALSE(applies);
    return;
  }
  const double engine_default = *static_cast<double*>(symbol);
  const std::vector<int> pids = web_processes();
  ASSERT_FALSE(pids.empty());
  for (const int pid : pids) {
    const std::optional<double> period = exported_double_in(pid,
                                                            "pas_scavenger_period_in_milliseconds");
    ASSERT_TRUE(period.has_value()) << pid;
    EXPECT_EQ(*period, applies ? web_extension::kScavengerPeriodMs : engine_default) << pid;
  }
  // This process loads no extension: its allocator keeps the engine's pace.
  EXPECT_NE(engine_default, web_extension::kScavengerPeriodMs);
}

TEST(EngineWorkarounds, CompositingIsSwitchedOffOnlyWhereMeasuredAndNeverOverTheUsersChoice) {
  unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  const bool applied = apply_webkit_environment_defaults();
  EXPECT_EQ(applied, workaround::applies(workaround::kNoCompositing, running()));
  const char* value = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  EXPECT_EQ(value != nullptr ? std::string(value) : "", applied ? "1" : "");

  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
  apply_webkit_environment_defaults();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

}  // namespace
}  // namespace velmora::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "engine_workarounds_test: no display; skipped\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}

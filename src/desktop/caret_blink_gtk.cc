// The GTK side of CaretBlinkSchedule: input seen in the event handler, the check on a timer of
// the main loop, the result written to GtkSettings, which WebKit passes on to its web processes.
// An engine workaround, gated on the versions it was measured on (engine_workarounds.h,
// kCaretRest: the reason, the engine's report and when to remove it).
//
// A caret at rest is a blink time too long to ever come round, not gtk-cursor-blink off: WebKit
// (2.50) answers blinking switched off with a caret that asks for a new frame on every frame for
// as long as it is shown, some 3 % of a core. Its caret reads the time again at each blink; past
// it, it keeps whatever it showed then, so each web view then places its caret anew, which
// starts it shown and at rest (or, at the next input, blinking again at once).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "desktop/caret_blink.h"
#include "desktop/engine_workarounds.h"

namespace velmora::desktop {

namespace {

// About 12 days between blinks.
constexpr gint kRestingBlinkTimeMs = G_MAXINT;

// Places the caret of the focused text field where it is; a selected range is left alone (it
// has no caret). Fixed text, run in the program's own pages.
constexpr const char* kPlaceCaretAgain = R"((() => {
  const field = document.activeElement;
  if (!field || typeof field.setSelectionRange !== 'function') return;
  const start = field.selectionStart;
  const end = field.selectionEnd;
  if (start === null || start !== end) return;
  document.getSelection().removeAllRanges();
  field.setSelectionRange(start, end);
})();)";

struct CaretBlink {
  CaretBlinkSchedule schedule;
  gint desktop_blink_time_ms;
  guint timer = 0;
};

CaretBlink* caret_blink = nullptr;

CaretBlinkSchedule::Time now() { return std::chrono::steady_clock::now(); }

void place_carets_in(GtkWidget* widget, gpointer) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), kPlaceCaretAgain, -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), place_carets_in, nullptr);
  }
}

// The blink time for every caret of the program, then each web view's caret placed anew so that
// it takes the time up now. Runs after the setting's change has been sent to the web processes,
// and the script goes the same way, so it finds the new time there.
void set_blink_time(gint ms) {
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", ms,
               nullptr);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) place_carets_in(GTK_WIDGET(w->data), nullptr);
  g_list_free(windows);
}

gboolean on_check(gpointer);

void arm(CaretBlinkSchedule::Duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  caret_blink->timer = g_timeout_add(static_cast<guint>(ms), on_check, nullptr);
}

gboolean on_check(gpointer) {
  caret_blink->timer = 0;
  if (auto wait = caret_blink->schedule.check(now())) {
    arm(*wait);
  } else {
    set_blink_time(kRestingBlinkTimeMs);
  }
  return G_SOURCE_REMOVE;
}

bool is_input(const GdkEvent* event) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_KEY_PRESS:
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN: return true;
    // A window that gets focus back shows its caret blinking again.
    case GDK_FOCUS_CHANGE: return event->focus_change.in != 0;
    default: return false;
  }
}

void on_event(GdkEvent* event, gpointer) {
  // Before the event goes to its window, so that a key that moves the caret finds the desktop's
  // blink time already there.
  if (is_input(event) && caret_blink->schedule.input(now())) {
    set_blink_time(caret_blink->desktop_blink_time_ms);
    if (caret_blink->timer == 0) arm(caret_blink->schedule.timeout());
  }
  gtk_main_do_event(event);
}

}  // namespace

bool stop_caret_blink_when_idle() {
  if (caret_blink != nullptr) return true;
  if (!engine_workaround::applies(engine_workaround::kCaretRest,
                                  {webkit_get_major_version(), webkit_get_minor_version()})) {
    return false;
  }
  gboolean blinks = FALSE;
  gint blink_time_ms = 0;
  gint timeout_s = 0;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blinks, "gtk-cursor-blink-time",
               &blink_time_ms, "gtk-cursor-blink-timeout", &timeout_s, nullptr);
  // Lives as long as the process: the event handler may run until the very end.
  caret_blink = new CaretBlink{
      CaretBlinkSchedule(blinks != FALSE, std::chrono::seconds(timeout_s), now()), blink_time_ms};
  if (!caret_blink->schedule.blinking()) {
    // The desktop's caret does not blink (or stops at once): a caret always at rest.
    set_blink_time(kRestingBlinkTimeMs);
    return true;
  }
  arm(caret_blink->schedule.timeout());
  gdk_event_handler_set(on_event, nullptr, nullptr);
  return true;
}

}  // namespace velmora::desktop

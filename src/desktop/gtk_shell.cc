#include "desktop/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "app/paths.h"
#include "core/identity.h"
#include "desktop/extension_dir.h"
#include "desktop/file_chooser.h"
#include "desktop/gtk_shell_window.h"
#include "desktop/menus.h"
#include "desktop/page_policy.h"
#include "desktop/web_context.h"
#include "desktop/window_fit.h"

namespace velmora::desktop {

namespace {

// Logical pixels as GTK takes them.
int px(double value) {
  if (!std::isfinite(value)) return 1;
  return static_cast<int>(std::clamp(std::lround(value), 1L, static_cast<long>(SHRT_MAX)));
}

GdkMonitor* fallback_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

GdkMonitor* monitor_of(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
      return monitor;
    }
  }
  return fallback_monitor(display);
}

// The work area of the window's monitor in logical pixels (GDK_SCALE already applied); a
// window on no monitor is not limited.
FitArea work_area_of(GtkWidget* widget) {
  GdkMonitor* monitor = monitor_of(widget);
  if (monitor == nullptr) return {0, 0, SHRT_MAX, SHRT_MAX};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

double scale_of(GtkWidget* widget) {
  GdkMonitor* monitor = monitor_of(widget);
  return monitor != nullptr ? gdk_monitor_get_scale_factor(monitor)
                            : gtk_widget_get_scale_factor(widget);
}

// A monitor as the application sees it: the work area in physical pixels.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{
      .work_area = {area.x * scale, area.y * scale, area.width * scale, area.height * scale},
      .scale_factor = static_cast<double>(scale)};
}

void set_default_icon() {
  GError* error = nullptr;
  const auto icon =
      adopt_ref(gdk_pixbuf_new_from_resource(std::string(kIconResource).c_str(), &error));
  const GErrorPtr failed(error);
  if (!icon) {
    gtk_window_set_default_icon_name(kAppIdentifier);
    return;
  }
  gtk_window_set_default_icon(icon.get());
}

// Until the window manager has framed a decorated window, a usual title bar is assumed; the
// size is fitted again once the real frame is seen.
constexpr FrameInsets kAssumedFrame{.left = 1, .right = 1, .top = 32, .bottom = 1};

// Whether a window manager that tells the frames it draws is running; without one on X there
// are no frames.
bool frames_drawn(GtkWidget* widget) {
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (!GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(screen,
                                             gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) !=
         FALSE;
}

FrameInsets frame_of(const GtkShell::Window& w) {
  if (!gtk_window_get_decorated(GTK_WINDOW(w.widget)) || !frames_drawn(w.widget)) return {};
  return w.frame.value_or(kAssumedFrame);
}

// The window's size limits as hints to the window manager. A fixed-size window gets min = max
// at its size. GTK's own non-resizable mode is not used: it sizes the window to the child's
// natural size, and a web view reports its current page size there, so a window that once was
// large would never shrink back.
void apply_geometry(GtkShell::Window& w) {
  GdkGeometry geometry{};
  int mask = 0;
  if (!w.resizable) {
    geometry.min_width = geometry.max_width = w.fit_width;
    geometry.min_height = geometry.max_height = w.fit_height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (w.min_width || w.min_height) {
      // A minimum larger than the screen would push the window's bottom off it.
      const FitSize most = largest_client(frame_of(w), work_area_of(w.widget));
      geometry.min_width = std::min(px(w.min_width.value_or(1)), most.width);
      geometry.min_height = std::min(px(w.min_height.value_or(1)), most.height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width || w.max_height) {
      geometry.max_width = w.max_width ? px(*w.max_width) : SHRT_MAX;
      geometry.max_height = w.max_height ? px(*w.max_height) : SHRT_MAX;
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(w.widget), nullptr, &geometry,
                                static_cast<GdkWindowHints>(mask));
}

// Moves a shown window's frame back inside its work area where a new size would push it out.
// (With the default gravity GTK places and reports the frame's top left corner.)
void keep_inside(GtkShell::Window& w) {
  FitPoint at;
  gtk_window_get_position(GTK_WINDOW(w.widget), &at.x, &at.y);
  const FitPoint inside = frame_kept_inside(at, {w.fit_width, w.fit_height}, frame_of(w),
                                            work_area_of(w.widget));
  if (inside != at) gtk_window_move(GTK_WINDOW(w.widget), inside.x, inside.y);
}

// Every size the program asks for goes through here, so none is larger than the screen.
void apply_size(GtkShell::Window& w) {
  const FitSize size = fit_client({px(w.width), px(w.height)}, frame_of(w), work_area_of(w.widget));
  w.fit_width = size.width;
  w.fit_height = size.height;
  apply_geometry(w);
  gtk_window_set_default_size(GTK_WINDOW(w.widget), size.width, size.height);
  gtk_window_resize(GTK_WINDOW(w.widget), size.width, size.height);
  w.resize_retries = 5;
  w.resize_until_us = g_get_monotonic_time() + G_USEC_PER_SEC;
  if (gtk_widget_get_mapped(w.widget)) keep_inside(w);
}

void center_window(GtkShell::Window& w) {
  if (monitor_of(w.widget) == nullptr) return;
  const FitPoint at = centred_frame({w.fit_width, w.fit_height}, frame_of(w),
                                    work_area_of(w.widget));
  gtk_window_move(GTK_WINDOW(w.widget), at.x, at.y);
  w.centred_until_us = gtk_widget_get_mapped(w.widget) ? g_get_monotonic_time() + G_USEC_PER_SEC
                                                       : G_MAXINT64;
}

// The frame a shown, decorated window has now, from the window manager's frame window; none
// while it has no frame yet.
std::optional<FrameInsets> measured_frame(GtkShell::Window& w, int width, int height) {
  GdkWindow* gdk_window = gtk_widget_get_window(w.widget);
  if (gdk_window == nullptr || !gtk_widget_get_mapped(w.widget)) return std::nullopt;
  GdkRectangle outer{};
  gdk_window_get_frame_extents(gdk_window, &outer);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  const FrameInsets frame{.left = x - outer.x,
                          .right = outer.x + outer.width - x - width,
                          .top = y - outer.y,
                          .bottom = outer.y + outer.height - y - height};
  if (frame.left < 0 || frame.right < 0 || frame.top < 0 || frame.bottom < 0) {
    return std::nullopt;
  }
  // No frame at all: the window manager has not framed the window yet.
  if (frame == FrameInsets{}) return std::nullopt;
  return frame;
}

}  // namespace

// ---- window signals ----

gboolean WindowSignals::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (gtk_window_get_decorated(GTK_WINDOW(w->widget))) {
    // The size and place were chosen with an assumed frame: with the real one, choose again.
    const auto frame = measured_frame(*w, event->width, event->height);
    if (frame && frame != w->frame) {
      w->frame = frame;
      const bool recentre = g_get_monotonic_time() < w->centred_until_us;
      apply_size(*w);
      if (recentre) center_window(*w);
      return FALSE;
    }
  }
  const bool other_size = event->width != w->fit_width || event->height != w->fit_height;
  if (other_size && w->resize_retries > 0 && g_get_monotonic_time() < w->resize_until_us) {
    --w->resize_retries;
    gtk_window_resize(GTK_WINDOW(w->widget), w->fit_width, w->fit_height);
  }
  return FALSE;
}

gboolean WindowSignals::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  const std::string label = w->label;  // the window may be gone when the handler returns
  w->shell->request_close(label);
  return TRUE;
}

gboolean WindowSignals::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (WindowEventHandler handler = w->handler) {
    (void)handler(WindowEvent{.kind = WindowEvent::Kind::kFocusChanged, .focused = event->in != 0});
  }
  return FALSE;
}

void WindowSignals::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  w->shell->forget(w);
}

gboolean WindowSignals::on_transparent_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

GtkShell::GtkShell(Options options) : options_(options) {
  WebContextOptions web;
  web.automation = options.automation;
  if (auto data = data_dir()) {
    const std::filesystem::path dir = *data / "webkit";
    if (create_private_dirs(dir)) web.data_dir = dir;
  }
  const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) /
                                      kAppIdentifier / "webkit";
  if (web.data_dir && create_private_dirs(cache)) web.cache_dir = cache;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  PictureFetcher::Options pictures;
  if (!ec) {
    web.web_extensions_dir = find_web_extensions_dir(program);
    pictures.svg_program = find_svg_raster_program(program);
  }
  pictures_ = std::make_unique<PictureFetcher>(std::move(pictures));
  web.pictures = pictures_.get();
  context_ = adopt_ref(create_web_context(web));
  settings_ = adopt_ref(create_page_settings(options.console_to_stdout));
  if (options.automation) {
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(WindowSignals::on_automation_started), this);
  }
  set_default_icon();
}

GtkShell::~GtkShell() {
  *alive_ = false;
  // The tray goes first; the page settings and the web context go with the other members.
  tray_.reset();
}

// ---- desktop-side access ----

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
  Window* w = find(label);
  return w != nullptr ? w->view : nullptr;
}

GtkWindow* GtkShell::gtk_window(std::string_view label) {
  Window* w = find(label);
  return w != nullptr ? GTK_WINDOW(w->widget) : nullptr;
}

ShellResult GtkShell::start_dragging(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return not_found();
  GdkDisplay* display = gtk_widget_get_display(w->widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->widget), 1, x, y, gtk_get_current_event_time());
  return {};
}

// ---- windows ----

void GtkShell::announce(std::string_view label, std::string_view text) {
  Window* w = find(label);
  if (w == nullptr || w->announcer == nullptr) return;
  const std::string said(text);
  gtk_label_set_text(GTK_LABEL(w->announcer), said.c_str());
  atk_object_set_name(gtk_widget_get_accessible(w->announcer), said.c_str());
  // A reader says a notification as it becomes showing: hidden first, so each one is said,
  // the same text again included.
  gtk_widget_hide(w->announcer);
  gtk_widget_show(w->announcer);
}

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

ShellResult GtkShell::create_on_ui(const WindowConfig& config) {
  if (find(config.label) != nullptr) {
    return std::unexpected("a window with label `" + config.label + "` already exists");
  }
  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.shell = this;
  w.id = next_window_id_++;
  w.label = config.label;
  w.width = config.width;
  w.height = config.height;
  w.min_width = config.min_width;
  w.min_height = config.min_height;
  w.max_width = config.max_width;
  w.max_height = config.max_height;
  w.resizable = config.resizable;

  w.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.transparent) {
    gtk_widget_set_app_paintable(w.widget, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.widget))) {
      gtk_widget_set_visual(w.widget, rgba);
    }
    g_signal_connect(w.widget, "draw", G_CALLBACK(WindowSignals::on_transparent_draw), nullptr);
  }

  w.view = new_view(config);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  // The view under an overlay that holds the window's announcer: a label no one sees and no
  // pointer reaches, shown for each announcement.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w.view));
  w.announcer = gtk_label_new(nullptr);
  gtk_widget_set_opacity(w.announcer, 0);
  gtk_widget_set_size_request(w.announcer, 1, 1);
  gtk_widget_set_halign(w.announcer, GTK_ALIGN_START);
  gtk_widget_set_valign(w.announcer, GTK_ALIGN_START);
  gtk_label_set_ellipsize(GTK_LABEL(w.announcer), PANGO_ELLIPSIZE_END);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w.announcer);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), w.announcer, TRUE);
  atk_object_set_role(gtk_widget_get_accessible(w.announcer), ATK_ROLE_NOTIFICATION);
  // Hidden with the window, so showing the window again does not say the last message again.
  g_signal_connect_object(w.widget, "unmap", G_CALLBACK(gtk_widget_hide), w.announcer,
                          G_CONNECT_SWAPPED);
  gtk_container_add(GTK_CONTAINER(w.widget), overlay);
  gtk_widget_show(GTK_WIDGET(w.view));
  gtk_widget_show(overlay);
  // A web view asks for about 200 x 200 of its own; the bubble is smaller.
  gtk_widget_set_size_request(GTK_WIDGET(w.view), 1, 1);
  apply_size(w);
  if (config.center) center_window(w);

  g_signal_connect(w.widget, "delete-event", G_CALLBACK(WindowSignals::on_delete), &w);
  g_signal_connect(w.widget, "configure-event", G_CALLBACK(WindowSignals::on_configure), &w);
  g_signal_connect(w.widget, "focus-in-event", G_CALLBACK(WindowSignals::on_focus), &w);
  g_signal_connect(w.widget, "focus-out-event", G_CALLBACK(WindowSignals::on_focus), &w);
  g_signal_connect(w.widget, "destroy", G_CALLBACK(WindowSignals::on_destroy), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(WindowSignals::on_view_close), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(WindowSignals::on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(WindowSignals::on_create), &w);
  g_signal_connect(w.view, "permission-request", G_CALLBACK(WindowSignals::on_permission_request),
                   &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(WindowSignals::on_load_changed), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(WindowSignals::on_load_failed), &w);
  g_signal_connect(w.view, "web-process-terminated",
                   G_CALLBACK(WindowSignals::on_web_process_terminated), &w);
  answer_file_choosers(w.view);

  windows_.emplace(config.label, std::move(owned));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(config.label);
  }
  webkit_web_view_load_uri(w.view, page_address(config.url).c_str());
  if (config.visible) gtk_widget_show(w.widget);
  return {};
}

ShellResult GtkShell::create_window(const WindowConfig& config) {
  return ui_.call<void>([this, config] { return create_on_ui(config); });
}

void GtkShell::forget(Window* w) {
  // Nothing of ours may run for this window once it is gone.
  g_signal_handlers_disconnect_by_data(w->widget, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  auto it = windows_.find(w->label);
  if (it == windows_.end() || it->second.get() != w) return;
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(w->label);
  }
  windows_.erase(it);
}

void GtkShell::request_close(const std::string& label) {
  Window* w = find(label);
  if (w == nullptr) return;
  const std::uint64_t id = w->id;
  if (WindowEventHandler handler = w->handler) {
    if (handler(WindowEvent{.kind = WindowEvent::Kind::kCloseRequested}) ==
        CloseDecision::kPrevent) {
      return;
    }
    // The handler may have closed the window itself, or another may carry the label now.
    w = find(label);
    if (w == nullptr || w->id != id) return;
  }
  gtk_widget_destroy(w->widget);
}

ShellResult GtkShell::show(std::string_view label) {
  return window_op(label, [](Window& w) { gtk_widget_show(w.widget); });
}

ShellResult GtkShell::hide(std::string_view label) {
  return window_op(label, [](Window& w) { gtk_widget_hide(w.widget); });
}

ShellResult GtkShell::close(std::string_view label) {
  if (!has_window(label)) return not_found();
  // Always queued, even on the UI thread: the close happens after the current call returns.
  if (!ui_.post([this, name = std::string(label)] { request_close(name); })) {
    return std::unexpected(std::string(kLoopEndedText));
  }
  return {};
}

ShellResult GtkShell::set_focus(std::string_view label) {
  return window_op(label, [](Window& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.widget), gtk_get_current_event_time());
  });
}

ShellResult GtkShell::unminimize(std::string_view label) {
  return window_op(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.widget)); });
}

ShellResult GtkShell::set_size(std::string_view label, double width, double height) {
  return window_op(label, [width, height](Window& w) {
    w.width = width;
    w.height = height;
    apply_size(w);
  });
}

ShellResult GtkShell::set_min_size(std::string_view label, double width, double height) {
  return window_op(label, [width, height](Window& w) {
    w.min_width = width;
    w.min_height = height;
    apply_geometry(w);
  });
}

ShellResult GtkShell::set_resizable(std::string_view label, bool on) {
  return window_op(label, [on](Window& w) {
    if (!on && gtk_widget_get_mapped(w.widget)) {
      // Fixed at the size the user left it, not at the last size asked for.
      int width = 0;
      int height = 0;
      gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
      w.width = width;
      w.height = height;
    }
    w.resizable = on;
    apply_geometry(w);
  });
}

ShellResult GtkShell::set_decorations(std::string_view label, bool on) {
  return window_op(label, [on](Window& w) {
    gtk_window_set_decorated(GTK_WINDOW(w.widget), on);
    w.frame.reset();  // the old frame says nothing about the new one
  });
}

ShellResult GtkShell::center(std::string_view label) {
  return window_op(label, [](Window& w) { center_window(w); });
}

ShellResult GtkShell::set_always_on_top(std::string_view label, bool on) {
  return window_op(label, [on](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.widget), on); });
}

std::expected<bool, std::string> GtkShell::is_visible(std::string_view label) {
  return window_query<bool>(label, [](Window& w) -> std::expected<bool, std::string> {
    return gtk_widget_get_visible(w.widget) != FALSE;
  });
}

std::expected<bool, std::string> GtkShell::is_focused(std::string_view label) {
  return window_query<bool>(label, [](Window& w) -> std::expected<bool, std::string> {
    return gtk_window_is_active(GTK_WINDOW(w.widget)) != FALSE;
  });
}

ShellResult GtkShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return window_op(label, [x, y](Window& w) {
    const double scale = scale_of(w.widget);
    gtk_window_move(GTK_WINDOW(w.widget), static_cast<int>(std::lround(x / scale)),
                    static_cast<int>(std::lround(y / scale)));
  });
}

std::expected<double, std::string> GtkShell::scale_factor(std::string_view label) {
  return window_query<double>(label, [](Window& w) -> std::expected<double, std::string> {
    return scale_of(w.widget);
  });
}

std::expected<PhysicalRect, std::string> GtkShell::outer_rect(std::string_view label) {
  using Answer = std::expected<PhysicalRect, std::string>;
  return window_query<PhysicalRect>(label, [](Window& w) -> Answer {
    GdkRectangle rect{};
    GdkWindow* gdk_window = gtk_widget_get_window(w.widget);
    if (gdk_window != nullptr && gtk_widget_get_mapped(w.widget)) {
      gdk_window_get_frame_extents(gdk_window, &rect);  // the frame included
    } else {
      gtk_window_get_position(GTK_WINDOW(w.widget), &rect.x, &rect.y);
      gtk_window_get_size(GTK_WINDOW(w.widget), &rect.width, &rect.height);
    }
    const double scale = scale_of(w.widget);
    const auto physical = [scale](int v) {
      return static_cast<std::int32_t>(std::lround(v * scale));
    };
    return PhysicalRect{physical(rect.x), physical(rect.y), physical(rect.width),
                        physical(rect.height)};
  });
}

std::expected<std::optional<MonitorInfo>, std::string> GtkShell::current_monitor(
    std::string_view label) {
  using Answer = std::optional<MonitorInfo>;
  return window_query<Answer>(label, [](Window& w) -> std::expected<Answer, std::string> {
    GdkMonitor* monitor = monitor_of(w.widget);
    if (monitor == nullptr) return Answer{};
    return monitor_info(monitor);
  });
}

std::expected<std::optional<MonitorInfo>, std::string> GtkShell::primary_monitor() {
  using Answer = std::optional<MonitorInfo>;
  return ui_.call<Answer>([]() -> std::expected<Answer, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected(std::string("no display"));
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry;
      gdk_monitor_get_geometry(monitor, &geometry);
      const bool holds_origin = geometry.x <= 0 && geometry.y <= 0 &&
                                geometry.x + geometry.width > 0 && geometry.y + geometry.height > 0;
      if (holds_origin) return monitor_info(monitor);
    }
    return Answer{};
  });
}

void GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  ui_.run([this, name = std::string(label), handler = std::move(handler)] {
    if (Window* w = find(name)) w->handler = handler;
  });
}

void GtkShell::exit(int code) {
  (void)ui_.post([this, code] {
    if (!exit_code_) exit_code_ = code;
    gtk_main_quit();
  });
}

}  // namespace velmora::desktop
/*
 * Stands in for the desktop shell without a display: windows are models in a label-keyed map.
 * Every operation records one JSON line, with an error when it fails, either to an in-memory log
 * that tests read back or, once a line passer is set, as compact text handed to it. Failures are
 * injected per operation and label and are consumed before the real checks. The simulate_ methods
 * play the user's side: they change models under the mutex, then call the registered window, menu
 * and tray handlers without it, so handlers may call back into the shell.
 */
#include "shell/fake_shell.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWindowNotFound = "window not found";

// Sizes are kept as doubles but read better (and compare exactly) as integers when whole.
Json number(double value) {
  // Every integer up to 2^53 in size is exact as a double; beyond it the value stays a double.
  // E.g. 800.0 is written as 800, while 800.5, infinity and NaN keep their double form.
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= kExactLimit) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

Json optional_number(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

std::string_view kind_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::kItem: return "item";
    case MenuItem::Kind::kCheck: return "check";
    case MenuItem::Kind::kSeparator: return "separator";
  }
  // Reached only for a value outside the three enumerators, which is then named as a plain item.
  return "item";
}

Json menu_json(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const MenuItem& item : items) {
    out.push_back(Json{{"kind", kind_name(item.kind)},
                       {"id", item.id},
                       {"text", item.text},
                       {"enabled", item.enabled},
                       {"checked", item.checked}});
  }
  return out;
}

Json config_json(const WindowConfig& c) {
  return Json{{"label", c.label},
              {"url", c.url},
              {"title", c.title},
              {"width", number(c.width)},
              {"height", number(c.height)},
              {"min_width", optional_number(c.min_width)},
              {"min_height", optional_number(c.min_height)},
              {"max_width", optional_number(c.max_width)},
              {"max_height", optional_number(c.max_height)},
              {"resizable", c.resizable},
              {"visible", c.visible},
              {"transparent", c.transparent},
              {"decorations", c.decorations},
              {"always_on_top", c.always_on_top},
              {"skip_taskbar", c.skip_taskbar},
              {"focus", c.focus},
              {"center", c.center}};
}

std::string text_of(const Json& line) {
  // One compact line with no indentation; invalid UTF-8 inside a string is replaced rather than
  // thrown on, so a bad label cannot stop recording.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json shell_line(std::string_view op) {
  Json line = Json::object();
  line["shell"] = op;
  return line;
}

Json window_line(std::string_view op, std::string_view label) {
  Json line = shell_line(op);
  line["window"] = label;
  return line;
}

}  // namespace

// A primary monitor from the start, a 1920 x 1040 work area at scale 1, so centring and monitor
// queries answer before a test configures one.
FakeShell::FakeShell()
    : monitor_(MonitorInfo{.work_area = {0, 0, 1920, 1040}, .scale_factor = 1.0}) {}

// ---- helpers (mutex_ held) ----

std::optional<std::string> FakeShell::injected_failure(std::string_view op,
                                                       std::string_view target) {
  // The first failure matching the operation wins, in the order they were added, and an empty
  // label matches every target. A positive count is used up: e.g. times 2 fails two calls, and the
  // second erases the entry. A negative count never runs out.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || (!it->label.empty() && it->label != target)) continue;
    std::string error = it->error;
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> FakeShell::window_failure(std::string_view op, std::string_view label) {
  // An injected failure is reported even for a label that does not exist.
  if (auto error = injected_failure(op, label)) return error;
  if (!windows_.contains(label)) return std::string(kWindowNotFound);
  return std::nullopt;
}

void FakeShell::record(Json line, const std::optional<std::string>& error) {
  // With a line passer set, the line goes only to it as text: it is neither kept in the log nor
  // shown to the listener. Both run with mutex_ held, as every caller holds it.
  if (error) line["error"] = *error;
  if (line_passer_) {
    line_passer_(text_of(line));
    return;
  }
  log_.push_back(std::move(line));
  if (listener_) listener_(log_.back());
}

void FakeShell::focus_only(WindowEntry& entry) {
  // At most one window holds the focus.
  for (auto& [label, other] : windows_) other.model.focused = false;
  entry.model.focused = true;
}

double FakeShell::monitor_scale() const {
  // A monitor answer that is an error, or that holds no monitor, counts as scale 1.
  return monitor_ && *monitor_ ? (*monitor_)->scale_factor : 1.0;
}

void FakeShell::center_on_monitor(FakeWindow& model) const {
  if (!monitor_ || !*monitor_) return;  // nowhere to centre on: the window stays put
  const MonitorInfo& monitor = **monitor_;
  const PhysicalRect& area = monitor.work_area;
  // The outer size is the logical size times the scale, rounded. E.g. an 800 x 600 window on the
  // default area lands at (560, 220). A window larger than the area gets an offset before area.x
  // or area.y.
  const auto outer_width = std::llround(model.width * monitor.scale_factor);
  const auto outer_height = std::llround(model.height * monitor.scale_factor);
  model.x = static_cast<std::int32_t>(area.x + (area.width - outer_width) / 2);
  model.y = static_cast<std::int32_t>(area.y + (area.height - outer_height) / 2);
}

template <typename Apply>
ShellResult FakeShell::window_op(std::string_view op, std::string_view label, Json args,
                                 Apply apply) {
  std::lock_guard lock(mutex_);
  // The arguments follow the shell and window keys in the line, which keeps insertion order
  // (ordered_json).
  Json line = window_line(op, label);
  for (auto& item : args.items()) line[item.key()] = std::move(item.value());
  const auto error = window_failure(op, label);
  // No error means no injected failure and an existing label, so find cannot miss. apply, the
  // record and the answer all happen under one lock.
  if (!error) apply(windows_.find(label)->second);
  record(std::move(line), error);
  if (error) return std::unexpected(*error);
  return {};
}

template <typename Answer, typename Read>
std::expected<Answer, std::string> FakeShell::window_query(std::string_view op,
                                                           std::string_view label, Read read) {
  std::lock_guard lock(mutex_);
  // The query is logged before it reads, and a failed query still leaves its line.
  const auto error = window_failure(op, label);
  record(window_line(op, label), error);
  if (error) return std::unexpected(*error);
  return read(windows_.find(label)->second);
}

// ---- Shell ----

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Logged, but never subject to injected failures.
  record(window_line("has_window", label));
  return windows_.contains(label);
}

ShellResult FakeShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  Json line = window_line("create_window", config.label);
  line["config"] = config_json(config);
  // An injected failure comes first, so it is reported even when the label is already taken.
  auto error = injected_failure("create_window", config.label);
  if (!error && windows_.contains(config.label)) {
    error = "a window with label `" + config.label + "` already exists";
  }
  if (!error) {
    WindowEntry entry;
    // Ids only grow, so a later window under a reused label is told apart from the one it
    // replaced; request_close relies on this.
    entry.id = next_window_id_++;
    FakeWindow& model = entry.model;
    model.config = config;
    model.visible = config.visible;
    model.width = config.width;
    model.height = config.height;
    model.min_width = config.min_width;
    model.min_height = config.min_height;
    model.resizable = config.resizable;
    model.decorations = config.decorations;
    model.always_on_top = config.always_on_top;
    // Centring reads the width and height copied just above, so it must follow them.
    if (config.center) center_on_monitor(model);
    auto placed = windows_.emplace(config.label, std::move(entry)).first;
    // Only a window that is both shown and asked to take focus takes it from the others.
    if (config.visible && config.focus) focus_only(placed->second);
  }
  record(std::move(line), error);
  if (error) return std::unexpected(*error);
  return {};
}

ShellResult FakeShell::show(std::string_view label) {
  return window_op("show", label, {}, [](WindowEntry& w) { w.model.visible = true; });
}

ShellResult FakeShell::hide(std::string_view label) {
  return window_op("hide", label, {}, [](WindowEntry& w) {
    w.model.visible = false;
    w.model.focused = false;
  });
}

// The scripted close: logged and open to injected failures, unlike simulate_close_request.
ShellResult FakeShell::close(std::string_view label) { return request_close(label, true); }

ShellResult FakeShell::set_focus(std::string_view label) {
  return window_op("set_focus", label, {}, [this](WindowEntry& w) { focus_only(w); });
}

ShellResult FakeShell::unminimize(std::string_view label) {
  return window_op("unminimize", label, {}, [](WindowEntry& w) { w.model.minimized = false; });
}

ShellResult FakeShell::set_size(std::string_view label, double width, double height) {
  return window_op("set_size", label, {{"width", number(width)}, {"height", number(height)}},
                   [&](WindowEntry& w) {
                     w.model.width = width;
                     w.model.height = height;
                   });
}

ShellResult FakeShell::set_min_size(std::string_view label, double width, double height) {
  return window_op("set_min_size", label, {{"width", number(width)}, {"height", number(height)}},
                   [&](WindowEntry& w) {
                     w.model.min_width = width;
                     w.model.min_height = height;
                   });
}

ShellResult FakeShell::set_resizable(std::string_view label, bool on) {
  return window_op("set_resizable", label, {{"value", on}},
                   [on](WindowEntry& w) { w.model.resizable = on; });
}

ShellResult FakeShell::set_decorations(std::string_view label, bool on) {
  return window_op("set_decorations", label, {{"value", on}},
                   [on](WindowEntry& w) { w.model.decorations = on; });
}

ShellResult FakeShell::center(std::string_view label) {
  return window_op("center", label, {}, [this](WindowEntry& w) { center_on_monitor(w.model); });
}

ShellResult FakeShell::set_always_on_top(std::string_view label, bool on) {
  return window_op("set_always_on_top", label, {{"value", on}},
                   [on](WindowEntry& w) { w.model.always_on_top = on; });
}

std::expected<bool, std::string> FakeShell::is_visible(std::string_view label) {
  return window_query<bool>("is_visible", label,
                            [](const WindowEntry& w) { return w.model.visible; });
}

std::expected<bool, std::string> FakeShell::is_focused(std::string_view label) {
  return window_query<bool>("is_focused", label,
                            [](const WindowEntry& w) { return w.model.focused; });
}

ShellResult FakeShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return window_op("set_position", label, {{"x", x}, {"y", y}}, [x, y](WindowEntry& w) {
    w.model.x = x;
    w.model.y = y;
  });
}

std::expected<double, std::string> FakeShell::scale_factor(std::string_view label) {
  // One monitor serves every window, so every window answers the same scale.
  return window_query<double>("scale_factor", label,
                              [this](const WindowEntry&) { return monitor_scale(); });
}

std::expected<PhysicalRect, std::string> FakeShell::outer_rect(std::string_view label) {
  return window_query<PhysicalRect>("outer_rect", label, [this](const WindowEntry& w) {
    const double s = monitor_scale();
    // The casts truncate: a width of 801 at scale 1.5 gives 1201.5, recorded as 1201.
    return PhysicalRect{w.model.x, w.model.y, static_cast<std::int32_t>(w.model.width * s),
                        static_cast<std::int32_t>(w.model.height * s)};
  });
}

FakeShell::MonitorAnswer FakeShell::current_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto error = window_failure("current_monitor", label);
  // The monitor's own error is reported only after the label check passes; a monitor answer
  // holding no monitor is returned as it is.
  if (!error && !monitor_) error = monitor_.error();
  record(window_line("current_monitor", label), error);
  if (error) return std::unexpected(*error);
  return *monitor_;
}

FakeShell::MonitorAnswer FakeShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  auto error = injected_failure("primary_monitor", "");
  if (!error && !monitor_) error = monitor_.error();
  record(shell_line("primary_monitor"), error);
  if (error) return std::unexpected(*error);
  return *monitor_;
}

void FakeShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  WindowEventHandler replaced;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    record(window_line("set_window_event_handler", label), std::string(kWindowNotFound));
    return;
  }
  // The model shows whether a handler is set. An empty handler clears it, which makes a later
  // close remove the window at once.
  it->second.model.has_event_handler = static_cast<bool>(handler);
  replaced = std::exchange(it->second.handler, std::move(handler));
  record(window_line("set_window_event_handler", label));
}

void FakeShell::emit(std::string_view event, std::string_view payload_json,
                     std::optional<std::string_view> to_label) {
  {
    std::lock_guard lock(mutex_);
    // Returns under the lock without building a JSON tree or touching the log.
    if (line_passer_) {
      // The line's text as record() would write it, the payload as it came when it is JSON.
      std::string text = R"({"event":)" + text_of(Json(event)) + R"(,"to":)" +
                         (to_label ? text_of(Json(*to_label)) : "null") + R"(,"payload":)";
      text += Json::accept(payload_json.begin(), payload_json.end()) ? std::string(payload_json)
                                                                     : text_of(Json(payload_json));
      text += '}';
      line_passer_(text);
      return;
    }
  }
  // Parsed without exceptions: invalid JSON gives a discarded value, and the payload is kept as a
  // string. The lock is taken again only for record, so parsing happens unlocked.
  Json payload = Json::parse(payload_json.begin(), payload_json.end(), nullptr, false);
  if (payload.is_discarded()) payload = payload_json;
  Json line = Json::object();
  line["event"] = event;
  line["to"] = to_label ? Json(*to_label) : Json(nullptr);
  line["payload"] = std::move(payload);
  std::lock_guard lock(mutex_);
  record(std::move(line));
}

ShellResult FakeShell::popup_menu(std::string_view label, const std::vector<MenuItem>& items) {
  // Only the items are logged; the model has nothing to change.
  return window_op("popup_menu", label, {{"items", menu_json(items)}}, [](WindowEntry&) {});
}

void FakeShell::set_menu_handler(MenuEventHandler handler) {
  MenuEventHandler replaced;
  std::lock_guard lock(mutex_);
  // Whatever is replaced is destroyed after the lock is released, as with the window handlers.
  replaced = std::exchange(menu_handler_, std::move(handler));
  record(shell_line("set_menu_handler"));
}

ShellResult FakeShell::create_tray(const TraySpec& spec, MenuEventHandler on_menu,
                                   TrayEventHandler on_tray) {
  std::optional<Tray> replaced;
  std::lock_guard lock(mutex_);
  Json line = shell_line("create_tray");
  line["id"] = spec.id;
  line["tooltip"] = spec.tooltip;
  // The icon is logged by its byte count, not its bytes.
  line["icon_bytes"] = spec.icon_png.size();
  line["menu"] = menu_json(spec.menu);
  const auto error = injected_failure("create_tray", "");
  if (!error) {
    // A second tray replaces the first along with its handlers; the old one is destroyed once the
    // lock is gone.
    replaced = std::exchange(tray_, Tray{spec, std::move(on_menu), std::move(on_tray)});
  }
  record(std::move(line), error);
  if (error) return std::unexpected(*error);
  return {};
}

ShellResult FakeShell::set_menu_item_checked(std::string_view item_id, bool checked) {
  std::lock_guard lock(mutex_);
  Json line = shell_line("set_menu_item_checked");
  line["id"] = item_id;
  line["checked"] = checked;
  auto error = injected_failure("set_menu_item_checked", "");
  if (!error) {
    MenuItem* item = nullptr;
    if (tray_) {
      auto& menu = tray_->spec.menu;
      // Only the tray menu is searched, so without a tray every id is reported not found.
      auto it = std::ranges::find(menu, item_id, &MenuItem::id);
      if (it != menu.end()) item = &*it;
    }
    if (item) {
      item->checked = checked;
    } else {
      error = "menu item `" + std::string(item_id) + "` not found";
    }
  }
  record(std::move(line), error);
  if (error) return std::unexpected(*error);
  return {};
}

ShellResult FakeShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  Json line = shell_line("notify");
  line["title"] = title;
  line["body"] = body;
  const auto error = injected_failure("notify", "");
  record(std::move(line), error);
  if (error) return std::unexpected(*error);
  return {};
}

void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  Json line = shell_line("exit");
  line["code"] = code;
  // The first exit code is kept; later calls are still logged.
  if (!exit_code_) exit_code_ = code;
  record(std::move(line));
}

// ---- closing ----

ShellResult FakeShell::request_close(std::string_view label, bool record_op) {
  // Runs in two phases. Under the lock, the window is checked and, with no close handler, erased
  // at once. With a handler, the handler is copied and called unlocked, and the window is erased
  // afterwards only if it allowed the close.
  WindowEventHandler handler;
  std::uint64_t id = 0;
  {
    WindowEventHandler doomed;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    std::optional<std::string> error;
    // The scripted close logs and honours injected failures; the user's close request checks only
    // that the window exists and logs nothing.
    if (record_op) {
      error = window_failure("close", label);
      record(window_line("close", label), error);
    } else if (!windows_.contains(label)) {
      error = std::string(kWindowNotFound);
    }
    if (error) return std::unexpected(*error);
    auto it = windows_.find(label);
    if (!it->second.handler) {
      doomed = std::move(it->second.handler);
      windows_.erase(it);
      return {};
    }
    // A copy, so the handler stays callable even if it closes or replaces its own window.
    handler = it->second.handler;
    id = it->second.id;
  }
  // The handler may call back into the shell, so it runs without the lock.
  const CloseDecision decision = handler(WindowEvent{.kind = WindowEvent::Kind::kCloseRequested});
  // A veto leaves the window as it is; either way the call succeeds.
  if (decision == CloseDecision::kAllow) {
    WindowEventHandler doomed;
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // The handler may have closed the window itself, or a new one may carry the label now.
    if (it != windows_.end() && it->second.id == id) {
      doomed = std::move(it->second.handler);
      windows_.erase(it);
    }
  }
  return {};
}

// ---- the user's side ----

ShellResult FakeShell::simulate_focus(std::string_view label, bool focused) {
  // Focus changes are collected under the lock and delivered after it, with windows losing focus
  // told before the one gaining it.
  std::vector<std::pair<WindowEventHandler, bool>> calls;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string(kWindowNotFound));
    if (focused) {
      for (auto& [other_label, other] : windows_) {
        // Only windows that held the focus hear that they lost it.
        if (&other == &it->second || !other.model.focused) continue;
        other.model.focused = false;
        if (other.handler) calls.emplace_back(other.handler, false);
      }
    }
    // Unfocusing a window leaves every other window as it was.
    it->second.model.focused = focused;
    if (it->second.handler) calls.emplace_back(it->second.handler, focused);
  }
  for (auto& [handler, value] : calls) {
    handler(WindowEvent{.kind = WindowEvent::Kind::kFocusChanged, .focused = value});
  }
  return {};
}

ShellResult FakeShell::simulate_close_request(std::string_view label) {
  return request_close(label, false);
}

bool FakeShell::simulate_menu(std::string_view item_id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    MenuItem* tray_item = nullptr;
    if (tray_) {
      auto& menu = tray_->spec.menu;
      auto it = std::ranges::find(menu, item_id, &MenuItem::id);
      if (it != menu.end()) tray_item = &*it;
    }
    // A tray item goes to the tray's own handler; any other id goes to the handler set through
    // set_menu_handler.
    if (tray_item) {
      // A native check item flips its own tick when clicked.
      if (tray_item->kind == MenuItem::Kind::kCheck) tray_item->checked = !tray_item->checked;
      handler = tray_->on_menu;
    } else {
      handler = menu_handler_;
    }
  }
  // False means nobody was listening, e.g. no tray and no menu handler.
  if (!handler) return false;
  handler(std::string(item_id));
  return true;
}

bool FakeShell::simulate_tray_click(TrayEvent::Kind kind) {
  TrayEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_tray;
  }
  // Answers false when there is no tray or it has no click handler.
  if (!handler) return false;
  handler(TrayEvent{.kind = kind});
  return true;
}

// The user's own minimise: not logged and not subject to injected failures.
ShellResult FakeShell::minimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(std::string(kWindowNotFound));
  it->second.model.minimized = true;
  it->second.model.focused = false;  // a minimised window cannot hold the focus
  return {};
}

// ---- configuration and inspection ----

void FakeShell::set_primary_monitor(MonitorAnswer monitor) {
  std::lock_guard lock(mutex_);
  // Takes effect for later queries and centring, including an answer that is an error or holds no
  // monitor.
  monitor_ = std::move(monitor);
}

void FakeShell::fail_operation(std::string op, std::string label, std::string error, int times) {
  // A count of zero adds nothing; a negative count fails every matching call until clear_failures.
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  failures_.push_back(Failure{std::move(op), std::move(label), std::move(error), times});
}

void FakeShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void FakeShell::set_listener(Listener listener) {
  Listener replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(listener_, std::move(listener));
}

void FakeShell::pass_lines_on(LinePasser passer) {
  LinePasser replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(line_passer_, std::move(passer));
}

std::vector<Json> FakeShell::log() const {
  // A copy, so the caller may read it while the shell keeps logging.
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<Json> FakeShell::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const Json& line : log_) {
    auto it = line.find("event");
    // An empty name selects every event line; lines from shell operations have no event key and
    // are skipped.
    if (it != line.end() && (name.empty() || it->get_ref<const std::string&>() == name)) {
      out.push_back(line);
    }
  }
  return out;
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // A copy of the model, not a live view.
  return it->second.model;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, entry] : windows_) labels.push_back(label);
  return labels;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<TraySpec> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  if (!tray_) return std::nullopt;
  return tray_->spec;
}

}  // namespace velmora

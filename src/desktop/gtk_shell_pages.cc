#include "desktop/gtk_shell.h"

#include <cstdio>

#include "core/identity.h"
#include "core/json/writer.h"
#include "desktop/gtk_shell_window.h"
#include "desktop/page_bridge.h"
#include "desktop/page_policy.h"

namespace velmora::desktop {

namespace {

constexpr const char* kBridgeName = "velmora";

using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, GRelease<webkit_script_message_reply_unref>>;

// A page call's answer waits here until the command answers, on whatever thread.
class PendingReply {
 public:
  PendingReply(UiThread& ui, WebKitScriptMessageReply* reply, JSCContext* context)
      : ui_(ui), reply_(webkit_script_message_reply_ref(reply)), context_(new_ref(context)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // WebKit objects are let go of on the UI thread only; once the loop has ended the process
    // is on its way out and they are simply left.
    if (ui_.is_current()) return;
    (void)ui_.post([reply = reply_.release(), context = context_.release()] {
      const ScriptReplyPtr owned_reply(reply);
      const GObjectPtr<JSCContext> owned_context(context);
    });
  }

  // UI thread.
  void answer(const CommandResult& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().c_str());
      return;
    }
    const auto value = adopt_ref(jsc_value_new_from_json(context_.get(), result->text.c_str()));
    if (!value) {
      jsc_context_clear_exception(context_.get());
      webkit_script_message_reply_return_error_message(reply_.get(), "the answer is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  UiThread& ui_;
  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

// The message a page posted, as JSON text; none when it has none (undefined, a cycle). A page
// posts a call that carries bytes as the JSON text itself: taken as it is, the megabytes of a
// picture are not turned into a script array and written out again here.
GCharPtr message_json(JSCValue* message) {
  GCharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message)
                                             : jsc_value_to_json(message, 0));
  if (!text) jsc_context_clear_exception(jsc_value_get_context(message));
  return text;
}

struct BridgeTag {
  GtkShell* shell;
  std::string label;
};

}  // namespace

// ---- web view signals ----

void WindowSignals::on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  GtkShell* shell = w->shell;
  // A WebDriver session closes every window it sees when it ends, whatever the windows' close
  // handlers would say; the program then ends with the session (will-close).
  if (shell->options_.automation) {
    (void)shell->ui_.post([shell, label = w->label] {
      if (GtkShell::Window* closing = shell->find(label)) gtk_widget_destroy(closing->widget);
    });
    return;
  }
  // window.close() in a page: the same request as the close button, after the current call.
  (void)shell->ui_.post([shell, label = w->label] { shell->request_close(label); });
}

gboolean WindowSignals::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const auto* w = static_cast<GtkShell::Window*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr &&
        (may_load_page(w->label, uri) || std::string_view(uri) == "about:blank")) {
      return FALSE;
    }
  }
  // Pages never leave the application or their own page, and never open windows: links go
  // through the opener.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WindowSignals::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean WindowSignals::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                              gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void WindowSignals::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  // The page that listened is on its way out; the next one says again what it listens to. Its
  // events waiting go with it; its answers waiting go (a page's call is never left unanswered).
  auto* w = static_cast<GtkShell::Window*>(data);
  w->events.clear();
  auto outgoing = std::move(w->outgoing);
  w->outgoing.clear();
  w->call_out = false;
  ++w->page_load;
  for (auto& item : outgoing) {
    if (item.answer) item.answer();
  }
}

gboolean WindowSignals::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer) {
  // Refused navigations and replaced loads end this way by design.
  constexpr int kInterrupted = WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
  const bool expected =
      error != nullptr &&
      (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
       g_error_matches(error, WEBKIT_POLICY_ERROR, kInterrupted));
  if (!expected) {
    std::fprintf(stderr, "[page] load failed %s: %s\n", uri != nullptr ? uri : "?",
                 error != nullptr ? error->message : "?");
  }
  return FALSE;
}

void WindowSignals::on_web_process_terminated(WebKitWebView* view,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  std::fprintf(stderr, "[page] web process of window %s ended (%s)\n", w->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                    : "terminated");
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Bring the page back, but not in a loop when it dies at once again.
  const gint64 now = g_get_monotonic_time();
  if (now - w->last_crash_reload_us < 10 * G_USEC_PER_SEC) return;
  w->last_crash_reload_us = now;
  webkit_web_view_reload(view);
}

gboolean WindowSignals::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer data) {
  const auto* tag = static_cast<const BridgeTag*>(data);
  tag->shell->on_page_message(tag->label, value, reply);
  return TRUE;
}

void WindowSignals::free_bridge_tag(gpointer data, GClosure*) {
  delete static_cast<BridgeTag*>(data);
}

void WindowSignals::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                          gpointer data) {
  static_cast<GtkShell*>(data)->on_automation_started(session);
}

WebKitWebView* WindowSignals::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // The session drives the main window's view; the application makes no other windows for it.
  if (shell->main_view_automated_) return nullptr;
  GtkShell::Window* main = shell->find("main");
  if (main == nullptr) return nullptr;
  shell->main_view_automated_ = true;
  return main->view;
}

// ---- web views ----

WebKitWebView* GtkShell::new_view(const WindowConfig& config) {
  // Every view shares one web process: the main view's, or while there is no main window yet
  // (the splash comes first), that of a window already made.
  WebKitWebView* related = nullptr;
  if (config.label != "main") {
    if (Window* main = find("main")) related = main->view;
  }
  if (related == nullptr && !windows_.empty()) related = windows_.begin()->second->view;
  // The view takes references of its own to the content manager and the policies.
  const auto content = adopt_ref(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeName,
                                                                         nullptr);
  g_signal_connect_data(content.get(), "script-message-with-reply-received::velmora",
                        G_CALLBACK(WindowSignals::on_bridge_message),
                        new BridgeTag{this, config.label}, WindowSignals::free_bridge_tag,
                        GConnectFlags{});
  const auto policies = adopt_ref(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  const gboolean automated = options_.automation ? TRUE : FALSE;
  // A related view takes the automation state of the view it is related to.
  GObject* object =
      related != nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                  "user-content-manager", content.get(), "settings",
                                  settings_.get(), "website-policies", policies.get(), nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                  "user-content-manager", content.get(), "settings",
                                  settings_.get(), "website-policies", policies.get(),
                                  "is-controlled-by-automation", automated, nullptr));
  return WEBKIT_WEB_VIEW(object);
}

// ---- pages ----

void GtkShell::emit(std::string_view event, std::string_view payload_json,
                    std::optional<std::string_view> to_label) {
  bool first = false;
  {
    std::lock_guard lock(events_mutex_);
    first = pending_events_.empty();
    pending_events_.push_back({std::string(event), event_payload_json(payload_json),
                               to_label ? std::optional<std::string>(*to_label) : std::nullopt});
  }
  // On the UI thread at once, behind any that wait; from elsewhere once the UI thread comes to
  // it, with every event sent meanwhile.
  if (ui_.is_current()) {
    deliver_events();
  } else if (first) {
    ui_.post([this] { deliver_events(); });
  }
}

namespace {

constexpr std::size_t kEventCallBytes = std::size_t{64} << 10;

}  // namespace

void GtkShell::deliver_events() {
  std::vector<PendingEvent> events;
  {
    std::lock_guard lock(events_mutex_);
    events.swap(pending_events_);
  }
  for (auto& [label, w] : windows_) {
    // [[name, payload], ...] of the events this page listens to, in order, in calls of about
    // kEventCallBytes: the page's process copies a call's text several times on its way in, and
    // copies of megabytes cost it more than the events themselves. Events that wait for the
    // page go into the last call waiting, so that a burst that came in many reads of the
    // stream reaches the page in few calls.
    for (const PendingEvent& e : events) {
      if (e.to && label != *e.to) continue;
      if (!w->events.contains(e.name)) continue;
      auto& outgoing = w->outgoing;
      if (outgoing.empty() || outgoing.back().answer ||
          outgoing.back().events.size() >= kEventCallBytes) {
        outgoing.push_back({"[]", {}});
      }
      std::string& list = outgoing.back().events;  // a whole JSON array
      list.pop_back();
      if (list.size() > 1) list += ',';
      list += '[';
      json::write_string(list, e.name);
      list += ',';
      list += e.payload;
      list += "]]";
    }
    send_outgoing(*w);
  }
}

namespace {

// A call in a page's hands: whose it is, to send what follows once the page has taken it.
struct OutgoingCall {
  std::shared_ptr<bool> alive;
  GtkShell* shell;
  std::string label;
  std::uint64_t window_id;
  std::uint64_t page_load;
};

}  // namespace

void GtkShell::send_outgoing(Window& w) {
  while (!w.call_out && !w.outgoing.empty()) {
    Window::Outgoing item = std::move(w.outgoing.front());
    w.outgoing.pop_front();
    if (item.answer) {
      item.answer();
      continue;
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "events", g_variant_new_string(item.events.c_str()));
    const GVariantPtr arguments(g_variant_ref_sink(g_variant_dict_end(&dict)));
    w.call_out = true;
    // The same source every time, the events passed as data.
    webkit_web_view_call_async_javascript_function(
        w.view, kEventsCallBody.data(), static_cast<gssize>(kEventsCallBody.size()),
        arguments.get(), nullptr, nullptr, nullptr, WindowSignals::on_events_taken,
        new OutgoingCall{alive_, this, w.label, w.id, w.page_load});
  }
}

void WindowSignals::on_events_taken(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<OutgoingCall> call(static_cast<OutgoingCall*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error)) {
    g_object_unref(value);
  }
  // A listener's own failure is thrown again in the page; a page gone says nothing here.
  if (error != nullptr) g_error_free(error);
  if (!*call->alive) return;
  GtkShell::Window* w = call->shell->find(call->label);
  if (w == nullptr || w->id != call->window_id || w->page_load != call->page_load) return;
  w->call_out = false;
  call->shell->send_outgoing(*w);
}

void GtkShell::answer_in_turn(const std::string& label, std::function<void()> answer) {
  Window* w = find(label);
  if (w == nullptr || (!w->call_out && w->outgoing.empty())) {
    answer();
    return;
  }
  w->outgoing.push_back({{}, std::move(answer)});
}

void GtkShell::set_listening(std::string_view label, std::string_view event, bool listening) {
  ui_.run([this, label = std::string(label), event = std::string(event), listening] {
    Window* w = find(label);
    if (w == nullptr) return;
    if (listening) {
      w->events.insert(event);
    } else {
      w->events.erase(event);
    }
  });
}

void GtkShell::on_page_message(const std::string& label, JSCValue* message,
                               WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(ui_, reply, jsc_value_get_context(message));
  Responder respond([this, label, pending](CommandResult result) {
    ui_.run([this, label, pending, result = std::move(result)]() mutable {
      answer_in_turn(label, [pending, result = std::move(result)] { pending->answer(result); });
    });
  });
  const GCharPtr text = message_json(message);
  if (bridge_ == nullptr) {
    respond(std::unexpected(std::string("the page bridge is not ready")));
    return;
  }
  bridge_->handle(label, text ? std::string_view(text.get()) : std::string_view(),
                  std::move(respond));
}

void GtkShell::on_automation_started(WebKitAutomationSession* session) {
  using AppInfoPtr =
      std::unique_ptr<WebKitApplicationInfo, GRelease<webkit_application_info_unref>>;
  const AppInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), kProductName);
  webkit_application_info_set_version(info.get(), kAppVersionMajor, kAppVersionMinor,
                                      kAppVersionPatch);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(WindowSignals::on_automation_create_view),
                   this);
  g_signal_connect(session, "will-close", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                     static_cast<GtkShell*>(data)->exit(0);
                   }),
                   this);
}

}  // namespace velmora::desktop

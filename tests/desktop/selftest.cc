// velmora-selftest: the desktop program with a self-check for the smoke test. After set-up it
// calls commands through the real page bridge from the main page and the splash page, waits
// until the splash has gone and the main window is shown, closes the main window to the bubble
// and calls the bubble page's bridge. It prints "SELFTEST PASS" and ends the program with 0, or
// prints "SELFTEST FAIL: <reason>" and ends it with 1.

#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "desktop/gobject_ptr.h"
#include "desktop/gtk_shell.h"
#include "desktop/page_policy.h"
#include "desktop/program.h"

namespace velmora::desktop {

namespace {

using Json = nlohmann::json;
using JsDone = std::function<void(std::expected<Json, std::string>)>;

// Whole self-check; a loaded machine (a full test run beside other builds) took 28 s.
constexpr gint64 kTimeLimitUs = 60 * G_USEC_PER_SEC;

// Runs `body` as an async function in the page and hands over its JSON result.
void call_js(WebKitWebView* view, const char* body, JsDone done) {
  // The callback is a capture-less lambda, so it converts to a plain C callback. The real
  // continuation travels as a heap JsDone in the user data, and the callback takes it back exactly
  // once. A length of -1 tells WebKit that `body` ends at its nul.
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owning the continuation here frees it on every path, including the early error return.
        std::unique_ptr<JsDone> finish(static_cast<JsDone*>(data));
        GError* raw_error = nullptr;
        const auto value = adopt_ref(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &raw_error));
        const GErrorPtr error(raw_error);
        // A null value means the script threw or the call failed. The GError's message is passed
        // on when there is one, otherwise a fixed text.
        if (!value) {
          (*finish)(std::unexpected(std::string(error ? error->message : "the script failed")));
          return;
        }
        // The result is turned into compact JSON text and parsed without exceptions. No text is
        // parsed as "null", and malformed text gives a discarded value, which no expected answer
        // equals.
        const GCharPtr text(jsc_value_to_json(value.get(), 0));
        (*finish)(Json::parse(text ? text.get() : "null", nullptr, false));
      },
      new JsDone(std::move(done)));
}

// The bridge as the pages use it: invoke resolves with the answer or rejects with the text.
constexpr const char* kPrelude = R"JS(
const bridge = window.webkit.messageHandlers.velmora;
const call = (cmd, args) => bridge.postMessage({cmd, args: args || {}});
const refusal = async (cmd, args) => {
  try { await call(cmd, args); return 'resolved'; }
  catch (e) { return typeof e === 'string' ? e : (e && e.message); }
};
)JS";

// Runs as the body of an async function, so top-level await works. window.__velmoraEvent becomes a
// property whose getter always returns the recorder and whose setter stores the page's handler.
// Every event is therefore logged in __selftestEvents and then passed on. An 'ask' payload starts
// a get_session call and busy-waits 150 ms inside the event, so later events queue up behind it.
// The script listens to three event names, listens to and then unlistens a fourth, and returns an
// object of answers.
constexpr const char* kMainChecks = R"JS(
window.__selftestEvents = [];
// The page's bridge may install its own entry later; it is kept behind the recorder.
let pageEntry = window.__velmoraEvent;
const recorder = (name, payload) => {
  window.__selftestEvents.push([name, payload]);
  if (payload === 'ask') {
    // A command asked while the page is busy with a call of events: what had it seen when
    // the answer came?
    window.__askAnswer = call('get_session').then(() => window.__selftestEvents.length);
    const until = performance.now() + 150;
    while (performance.now() < until);
  }
  if (pageEntry) pageEntry(name, payload);
};
Object.defineProperty(window, '__velmoraEvent', {
  configurable: true,
  get: () => recorder,
  set: (entry) => { pageEntry = entry; },
});
const page = await fetch('/index.html');
const missing = await fetch('/assets/no-such-file.js');
localStorage.setItem('velmora-selftest', 'stored');
for (const event of ['selftest:one', 'selftest:two', 'selftest:text']) {
  await call('plugin:event|listen', {event});
}
await call('plugin:event|listen', {event: 'selftest:dropped'});
await call('plugin:event|unlisten', {event: 'selftest:dropped'});
return {
  session: await call('get_session'),
  version: await call('plugin:app|version'),
  permission: await call('plugin:notification|permission'),
  unknown: await refusal('no_such_command'),
  unknown_facility: await refusal('plugin:shell|execute'),
  refused_url: await refusal('plugin:opener|open_url', {url: 'file:///etc/passwd'}),
  bad_args: await refusal('plugin:opener|open_url', {}),
  csp: page.headers.get('Content-Security-Policy'),
  type: page.headers.get('Content-Type'),
  missing: missing.status,
  storage: localStorage.getItem('velmora-selftest'),
  origin: location.origin,
  rejection_kind: await (async () => {
    try { await call('no_such_command'); }
    catch (e) { return e instanceof Error ? 'Error' : typeof e; }
  })(),
};
)JS";

// window.__hit is set only if the '</script>' payload was run as code. In that case a string comes
// back instead of the event array, and the comparison fails with that text.
constexpr const char* kReadEvents =
    "return window.__hit === undefined ? window.__selftestEvents : 'a payload ran as code';";

// Both commands must be rejected on the splash window; refusal gives back the rejection text.
constexpr const char* kSplashChecks = R"JS(
return {
  command: await refusal('get_session'),
  facility: await refusal('plugin:app|version'),
};
)JS";

constexpr const char* kBubbleChecks = R"JS(
return {badge: await call('bubble_badge'), version: await call('plugin:app|version')};
)JS";

// Drives the self-check from a 50 ms GLib timer on the main loop. The main and splash page checks
// start on their own as soon as each page is loaded, and they may finish in either order. Step
// moves through reveal, workspace enter and leave, close, and the bubble. Async callbacks move
// step_ forward, and each tick only looks at the current step. finished_ stops the timer and makes
// only the first result count.
class SelfTest {
 public:
  explicit SelfTest(GtkShell& shell) : shell_(shell), started_us_(g_get_monotonic_time()) {}

  // The timer keeps a raw `this`, so the object must outlive it. main never deletes it.
  void start() { g_timeout_add(50, &SelfTest::tick, this); }

 private:
  // The -ing steps mark a command or check in flight. advance() does nothing in them, and the
  // callback that answers sets the next step.
  enum class Step {
    kWaitForReveal,
    kEnteringWorkspace,
    kWaitForWorkspace,
    kLeavingWorkspace,
    kWaitForSignIn,
    kWaitForBubble,
    kCheckingBubble,
    kDone
  };

  static gboolean tick(gpointer data) {
    auto* self = static_cast<SelfTest*>(data);
    self->advance();
    // Returning G_SOURCE_REMOVE once finished drops the timer source, so ticks stop after a pass
    // or a fail.
    return self->finished_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  static bool loaded(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // A view counts only once it shows an app address and no load is running, so a script never
    // runs against a blank or navigating page.
    return uri != nullptr && is_app_address(uri) && !webkit_web_view_is_loading(view);
  }

  static void log(const std::string& line) { std::fprintf(stderr, "selftest: %s\n", line.c_str()); }

  void fail(const std::string& reason) {
    // Later failures from callbacks still pending are ignored, so only the first reason is printed
    // and the program exits once.
    if (finished_) return;
    finished_ = true;
    std::printf("SELFTEST FAIL: %s\n", reason.c_str());
    std::fflush(stdout);
    shell_.exit(1);
  }

  void pass() {
    // Reached only from the bubble callback, after every earlier check has set its flag or step.
    finished_ = true;
    std::printf("SELFTEST PASS\n");
    std::fflush(stdout);
    shell_.exit(0);
  }

  // Compares one answer; false (and the test failed) when it differs.
  bool expect(const Json& got, const Json& want, const std::string& what) {
    if (got == want) return true;
    fail(what + ": expected " + want.dump() + ", got " + got.dump());
    return false;
  }

  void advance() {
    if (finished_) return;
    // Elapsed time is measured from construction. The reason gives the step's enum index and the
    // last waiting_for_. For example, a stall in kWaitForSignIn prints "timed out at step 4 (main
    // at 420 x 680, got …)".
    if (g_get_monotonic_time() - started_us_ > kTimeLimitUs) {
      fail("timed out at step " + std::to_string(static_cast<int>(step_)) + " (" + waiting_for_ +
           ")");
      return;
    }
    // These run on every tick whatever the step, and each starts its page check at most once.
    check_main_page();
    check_splash_page();
    switch (step_) {
      case Step::kWaitForReveal: wait_for_reveal(); break;
      case Step::kWaitForWorkspace:
        // 1280 x 840 is the size the window must reach after enter_workspace.
        if (main_has_size(1280, 840)) {
          invoke_on_main("leave_workspace", Step::kLeavingWorkspace, Step::kWaitForSignIn);
        }
        break;
      case Step::kWaitForSignIn:
        // Coming back to 420 x 680 after leave_workspace means the window shrank back.
        if (main_has_size(420, 680)) close_main();
        break;
      case Step::kWaitForBubble: wait_for_bubble(); break;
      case Step::kEnteringWorkspace:
      case Step::kLeavingWorkspace:
      case Step::kCheckingBubble:
      case Step::kDone: break;
    }
  }

  void check_main_page() {
    if (main_started_) return;
    WebKitWebView* view = shell_.web_view("main");
    if (view == nullptr || !loaded(view)) return;
    // The flag is set before the script starts, so the next ticks do not start it again while it
    // is still running.
    main_started_ = true;
    call_js(view, (std::string(kPrelude) + kMainChecks).c_str(),
            [this](std::expected<Json, std::string> got) { on_main_answers(std::move(got)); });
  }

  void on_main_answers(std::expected<Json, std::string> got) {
    if (!got) return fail("main page checks: " + got.error());
    const Json& a = *got;
    log("main page answered " + a.dump());
    if (!a.is_object() || !a.contains("session") || !a["session"].is_object()) {
      return fail("main page checks answered " + a.dump());
    }
    // Checks are chained with ||, so the first mismatch fails and stops the rest. A missing
    // logged_in defaults to true and so fails.
    if (!expect(a["session"].value("logged_in", true), false, "get_session logged_in") ||
        !expect(a["version"], kAppVersion, "plugin:app|version") ||
        !expect(a["permission"], "granted", "plugin:notification|permission") ||
        !expect(a["unknown"], "Command no_such_command not found", "unknown command") ||
        !expect(a["unknown_facility"], "Command plugin:shell|execute not found",
                "unknown facility") ||
        !expect(a["refused_url"], "Not allowed to open url file:///etc/passwd", "opener scope") ||
        !expect(a["csp"], std::string(kContentSecurityPolicy), "Content-Security-Policy") ||
        !expect(a["type"], "text/html; charset=utf-8", "Content-Type") ||
        !expect(a["missing"], 404, "missing asset status") ||
        !expect(a["storage"], "stored", "local storage") ||
        !expect(a["origin"], "app://localhost", "page origin")) {
      return;
    }
    // A missing bad_args reads as empty and fails the prefix check. Any text after the prefix is
    // accepted.
    const std::string bad_args = a.value("bad_args", "");
    if (!bad_args.starts_with("invalid args `url` for command `open_url`")) {
      return fail("open_url without url answered " + a["bad_args"].dump());
    }
    // Events arrive in order, intact, and only at the windows they are meant for that listen.
    const Json odd = {{"q", "\"'`"},
                      {"tag", "</script><script>window.__hit=1</script>"},
                      {"lines", "a\u2028b\u2029c\n\\"},
                      {"text", "新消息 😀 ${x}"}};
    // Events sent this way have different fates. selftest:one goes to all windows. "elsewhere" is
    // aimed at the splash, "unheard" has no listener, and "dropped" was unlistened, so the main
    // page sees none of these three. "two" is aimed at main. The odd payload mixes quotes, a
    // script tag, line and paragraph separators, a backslash, non-ASCII text and ${x}, and it must
    // arrive unchanged as data. The raw text "alert(1)//" must arrive as a plain string.
    shell_.emit("selftest:one", R"({"n":1})");
    shell_.emit("selftest:elsewhere", "1", std::string_view("splash"));
    shell_.emit("selftest:unheard", "2");
    shell_.emit("selftest:dropped", "3");
    shell_.emit("selftest:two", R"("text")", std::string_view("main"));
    shell_.emit("selftest:text", odd.dump());
    shell_.emit("selftest:text", "alert(1)//");
    const Json want = Json::array(
        {Json::array({"selftest:one", {{"n", 1}}}), Json::array({"selftest:two", "text"}),
         Json::array({"selftest:text", odd}), Json::array({"selftest:text", "alert(1)//"})});
    // 100 readings 20 ms apart give the events about two seconds to arrive.
    check_events(want, 100);
  }

  // The events the main page has seen, read until all of `want` came (the page takes one call
  // of events at a time) or `tries` readings 20 ms apart have passed.
  void check_events(const Json& want, int tries) {
    call_js(shell_.web_view("main"), kReadEvents,
            [this, want, tries](std::expected<Json, std::string> seen) {
              if (!seen) return fail("reading events: " + seen.error());
              // It retries only while the array is short. A longer array, a non-array or the last
              // try goes straight to the comparison.
              if (seen->is_array() && seen->size() < want.size() && tries > 1) {
                // The unary + turns the lambda into a function pointer for g_timeout_add. The heap
                // std::function carries the retry and is freed after its single run.
                g_timeout_add(
                    20,
                    +[](gpointer data) -> gboolean {
                      std::unique_ptr<std::function<void()>> retry(
                          static_cast<std::function<void()>*>(data));
                      (*retry)();
                      return G_SOURCE_REMOVE;
                    },
                    new std::function<void()>([this, want, tries] {
                      check_events(want, tries - 1);
                    }));
                return;
              }
              log("main page saw events " + seen->dump());
              if (!expect(*seen, want, "events seen by the main page")) return;
              // want.size() is 4 here, so the answer must come after 7 events.
              check_answer_order(want.size());
            });
  }

  // An answer to the page never overtakes an event sent before it, though the page takes one
  // call of events at a time: a command asked while the page works through one call, with two
  // more events sent behind it, is answered after them.
  void check_answer_order(std::size_t seen_before) {
    // The "ask" event makes the recorder call get_session and then block for 150 ms. The next two
    // events are sent while the page is still in that call, so all three must be recorded before
    // the answer resolves.
    shell_.emit("selftest:text", R"("ask")");
    shell_.emit("selftest:text", "1");
    shell_.emit("selftest:text", "2");
    // This awaits the promise the recorder stored on window, which resolves to the event count
    // seen at the answer.
    call_js(shell_.web_view("main"), "return await window.__askAnswer;",
            [this, seen_before](std::expected<Json, std::string> seen) {
              if (!seen) return fail("reading events after an answer: " + seen.error());
              log("the main page's answer came after " + seen->dump() + " events");
              if (!expect(*seen, seen_before + 3, "events seen when an answer came")) return;
              // This flag, together with splash_checked_, lets wait_for_reveal go on.
              main_checked_ = true;
            });
  }

  void check_splash_page() {
    if (splash_started_) return;
    WebKitWebView* view = shell_.web_view("splash");
    // Only reached before the splash check has started, so a splash that vanishes that early fails
    // the test.
    if (view == nullptr) {
      if (!splash_checked_) fail("the splash closed before its page was checked");
      return;
    }
    if (!loaded(view)) return;
    splash_started_ = true;
    call_js(view, (std::string(kPrelude) + kSplashChecks).c_str(),
            [this](std::expected<Json, std::string> got) {
              if (!got) return fail("splash page checks: " + got.error());
              log("splash page answered " + got->dump());
              if (!expect((*got)["command"], "Command get_session not allowed on window splash",
                          "splash command") ||
                  !expect((*got)["facility"],
                          "Command plugin:app|version not allowed on window splash",
                          "splash facility")) {
                return;
              }
              splash_checked_ = true;
            });
  }

  void wait_for_reveal() {
    waiting_for_ = "main page and splash checks, then the splash to close and main to show";
    // The order matters: both page checks first, then the splash window gone, then main visible at
    // 420 x 680 and undecorated.
    if (!main_checked_ || !splash_checked_) return;
    if (shell_.has_window("splash")) return;
    GtkWindow* main = shell_.gtk_window("main");
    if (main == nullptr) return fail("the main window is gone");
    if (!gtk_widget_get_visible(GTK_WIDGET(main))) return;
    int width = 0;
    int height = 0;
    gtk_window_get_size(main, &width, &height);
    waiting_for_ = "main at 420 x 680, got " + std::to_string(width) + " x " +
                   std::to_string(height);
    if (width != 420 || height != 680) return;
    if (gtk_window_get_decorated(main)) return fail("the sign-in window must be undecorated");
    log("main shown at 420 x 680 after the splash closed");
    // The page switches to the workspace and back: the window must shrink back again.
    invoke_on_main("enter_workspace", Step::kEnteringWorkspace, Step::kWaitForWorkspace);
  }

  // Invokes a command from the main page; `next` follows once it answered null.
  void invoke_on_main(const char* command, Step during, Step next) {
    // step_ is set before the call, so advance() idles until the answer sets `next`. A non-null
    // answer fails the test.
    step_ = during;
    // The command name is put straight into the script as a quoted JS string.
    const std::string body = std::string(kPrelude) + "return await call('" + command + "');";
    call_js(shell_.web_view("main"), body.c_str(),
            [this, command = std::string(command), next](std::expected<Json, std::string> got) {
              if (!got) return fail(command + ": " + got.error());
              if (!expect(*got, nullptr, command)) return;
              step_ = next;
            });
  }

  // Whether the main window has reached the size; the wait shows in a time-out's reason.
  bool main_has_size(int want_width, int want_height) {
    GtkWindow* main = shell_.gtk_window("main");
    if (main == nullptr) {
      fail("the main window is gone");
      return false;
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(main, &width, &height);
    // Updated on every poll, so a time-out reports the last size seen.
    waiting_for_ = "main at " + std::to_string(want_width) + " x " + std::to_string(want_height) +
                   ", got " + std::to_string(width) + " x " + std::to_string(height);
    if (width != want_width || height != want_height) return false;
    log("main at " + std::to_string(width) + " x " + std::to_string(height));
    return true;
  }

  void close_main() {
    // The user closes the main window: it hides to the bubble.
    log("closing main");
    // step_ moves on before close is called, so the next tick waits for the bubble. A failed close
    // ends the test.
    step_ = Step::kWaitForBubble;
    if (auto closed = shell_.close("main"); !closed) return fail("close main: " + closed.error());
  }

  void wait_for_bubble() {
    waiting_for_ = "main to hide and the bubble to show (is bubble_enabled on?)";
    GtkWindow* main = shell_.gtk_window("main");
    // Main must still exist but be hidden, and the bubble must be visible, loaded and 76 x 76
    // before its position is checked.
    if (main == nullptr) return fail("closing the main window destroyed it");
    if (gtk_widget_get_visible(GTK_WIDGET(main))) return;
    GtkWindow* bubble = shell_.gtk_window("bubble");
    WebKitWebView* view = shell_.web_view("bubble");
    if (bubble == nullptr || !gtk_widget_get_visible(GTK_WIDGET(bubble)) || !loaded(view)) {
      return;
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(bubble, &width, &height);
    waiting_for_ = "the bubble at 76 x 76, got " + std::to_string(width) + " x " +
                   std::to_string(height);
    if (width != 76 || height != 76) return;
    auto monitor = shell_.primary_monitor();
    // Both an error and an empty answer from primary_monitor fail the test.
    if (!monitor || !*monitor) return fail("no primary monitor");
    const PhysicalRect& area = (*monitor)->work_area;
    const double scale = (*monitor)->scale_factor;
    int x = 0;
    int y = 0;
    gtk_window_get_position(bubble, &x, &y);
    // The work area is in physical pixels, and the division by scale gives logical coordinates 100
    // logical pixels in from the right and bottom edges. For example, a 3840 x 2160 area at 0,0
    // with scale 2 gives (3840 − 200) / 2 = 1820 and (2160 − 200) / 2 = 980, cut toward zero.
    const int want_x = static_cast<int>((area.x + area.width - 100 * scale) / scale);
    const int want_y = static_cast<int>((area.y + area.height - 100 * scale) / scale);
    waiting_for_ = "the bubble at " + std::to_string(want_x) + "," + std::to_string(want_y) +
                   ", got " + std::to_string(x) + "," + std::to_string(y);
    if (x != want_x || y != want_y) return;
    log("main hidden; bubble shown at " + std::to_string(x) + "," + std::to_string(y));
    // Moving out of kWaitForBubble keeps later ticks from starting the bubble check again.
    step_ = Step::kCheckingBubble;
    call_js(view, (std::string(kPrelude) + kBubbleChecks).c_str(),
            [this](std::expected<Json, std::string> got) {
              if (!got) return fail("bubble page checks: " + got.error());
              log("bubble page answered " + got->dump());
              if (!expect((*got)["badge"], 0, "bubble_badge") ||
                  !expect((*got)["version"], kAppVersion, "bubble facility")) {
                return;
              }
              step_ = Step::kDone;
              pass();
            });
  }

  // The shell is held by reference and must outlive this object, as run_program's shell does here.
  GtkShell& shell_;
  const gint64 started_us_;
  Step step_ = Step::kWaitForReveal;
  std::string waiting_for_ = "start";
  // Each page has a started flag, which keeps its script from running twice, and a checked flag,
  // set only when every answer matched.
  bool main_started_ = false;
  bool main_checked_ = false;
  bool splash_started_ = false;
  bool splash_checked_ = false;
  bool finished_ = false;
};

}  // namespace

}  // namespace velmora::desktop

int main(int argc, char** argv) {
  using velmora::desktop::GtkShell;
  // The self-test is the only driver after set-up. Its timer and callbacks hold raw pointers to
  // it, so it is created on the heap and never freed.
  return velmora::desktop::run_program(argc, argv,
                                       {.console_to_stdout = true,
                                        .after_setup =
                                            [](GtkShell& shell) {
                                              // Lives until the program ends.
                                              (new velmora::desktop::SelfTest(shell))->start();
                                            },
                                        .single_copy = false});
}

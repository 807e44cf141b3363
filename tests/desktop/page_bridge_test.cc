// The page bridge without a display: what a page's message is read as, which window may call
// what, and where each call goes.

#include "desktop/page_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/identity.h"
#include "core/runtime/task_runtime.h"
#include "shell/fake_shell.h"
#include "support/temp_dir.h"

namespace velmora::desktop {
namespace {

// What the desktop facilities were asked, one line a call.
class RecordingFacilities final : public PageFacilities {
 public:
  // Each override logs one line and returns the canned result, so a test can set drag_result or
  // notify_result to an error and see the bridge pass it back to the page.
  ShellResult start_dragging(std::string_view label) override {
    calls.push_back("drag " + std::string(label));
    return drag_result;
  }
  // The responder is called before open_url returns, with whatever open_answer holds at that
  // moment.
  void open_url(const std::string& url, Responder respond) override {
    calls.push_back("open " + url);
    respond(open_answer);
  }
  ShellResult notify(std::string_view label, std::string_view title, std::string_view body,
                     std::optional<std::string> tag, std::optional<std::string> replaces) override {
    calls.push_back("notify " + std::string(label) + " " + std::string(title) + "|" +
                    std::string(body) + "|" + tag.value_or("<none>") +
                    (replaces ? " in place of " + *replaces : ""));
    return notify_result;
  }
  void set_listening(std::string_view label, std::string_view event, bool listening) override {
    calls.push_back(std::string(listening ? "listen " : "unlisten ") + std::string(label) + " " +
                    std::string(event));
  }
  void drop_picture(std::string_view label, const std::string& address) override {
    calls.push_back("drop " + std::string(label) + " " + address);
  }
  void play_sound(Sound sound) override {
    // The sound is logged by its enum value; the sound test expects chime, urgent, boy and girl to
    // be 0 to 3.
    calls.push_back("sound " + std::to_string(static_cast<int>(sound)));
  }
  void announce(std::string_view label, std::string_view text) override {
    calls.push_back("announce " + std::string(label) + " " + std::string(text));
  }

  std::vector<std::string> calls;
  // Default-constructed results read as success and show up as "ok null" in the tests.
  ShellResult drag_result;
  ShellResult notify_result;
  // The null JSON value makes a permitted open_url answer "ok null".
  CommandResult open_answer = json_null();
};

// An answer as one comparable line: "ok <json>" or "err <text>".
std::string line_of(const CommandResult& result) {
  // The success text is JSON, so a string answer shows quoted, as in ok "granted".
  return result ? "ok " + result->text : "err " + result.error();
}

class PageBridgeTest : public ::testing::Test {
 protected:
  // Posts one message from the page of window `label` and waits for the answer.
  std::string post(std::string_view label, std::string_view message) {
    // Shared ownership keeps the promise alive for as long as the bridge holds the responder, even
    // after post has returned on a timeout.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    bridge.handle(label, message,
                  Responder([promise](CommandResult r) { promise->set_value(std::move(r)); }));
    // A bridge that never answers gives "no answer" instead of hanging the test.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return "no answer";
    }
    return line_of(answer.get());
  }

  RecordingFacilities facilities;
  // Declared after facilities, so that member is built before the bridge that receives it.
  PageBridge bridge{facilities};
  // Never set up: a program command that reaches its body answers the missing-state text.
  FakeShell shell;
  TaskRuntime runtime;
  // Declared after shell and runtime, which are built first because App takes them.
  App app{shell, runtime};
};

TEST_F(PageBridgeTest, MessagesThatAreNoCallAreRefused) {
  // Program commands need attach; tests that skip it show such commands answered "not found".
  bridge.attach(app);
  const std::string refused = "err " + std::string(kBadMessageText);
  // Each message is either not JSON, not an object, lacks a string cmd, or has extra or missing
  // text after the object.
  const char* const messages[] = {
      "",  // the page posted undefined
      "null",
      "[\"get_session\"]",
      "\"get_session\"",
      "{}",
      R"({"args":{}})",
      R"({"cmd":5})",
      R"({"cmd":null,"args":{}})",
      R"({"cmd":["get_session"]})",
      R"({"cmd":"get_session"} {})",
      R"({"cmd":"get_session",)",
  };
  for (const char* message : messages) EXPECT_EQ(post("main", message), refused) << message;
  EXPECT_TRUE(facilities.calls.empty());
}

TEST_F(PageBridgeTest, WindowsAreRefusedWhatTheyMayNotCall) {
  bridge.attach(app);
  struct Case {
    const char* window;
    const char* cmd;
    const char* answer;
  };
  // plugin:shell|execute is answered "not found" rather than "not allowed": the bridge does not
  // know the command at all, even for main.
  const Case cases[] = {
      {"splash", "get_session", "err Command get_session not allowed on window splash"},
      {"splash", "plugin:app|version",
       "err Command plugin:app|version not allowed on window splash"},
      {"settings", "plugin:window|start_dragging",
       "err Command plugin:window|start_dragging not allowed on window settings"},
      {"main", "plugin:shell|execute", "err Command plugin:shell|execute not found"},
      {"splash", "plugin:event|listen",
       "err Command plugin:event|listen not allowed on window splash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.window, std::string(R"({"cmd":")") + c.cmd + R"("})"), c.answer)
        << c.window << " " << c.cmd;
  }
  EXPECT_TRUE(facilities.calls.empty());
}

TEST_F(PageBridgeTest, FacilitiesAnswerTheCallingWindow) {
  // The version comes back as a JSON string, hence the quotes around kAppVersion.
  const std::string version = "ok \"" + std::string(kAppVersion) + "\"";
  // No attach has happened in this test, so facility commands answer without an App.
  EXPECT_EQ(post("bubble", R"({"cmd":"plugin:app|version"})"), version);
  EXPECT_EQ(post("main", R"({"cmd":"plugin:notification|permission","args":null})"),
            "ok \"granted\"");
  EXPECT_EQ(post("bubble", R"({"cmd":"plugin:notification|request_permission"})"),
            "ok \"granted\"");

  EXPECT_EQ(post("bubble", R"({"cmd":"plugin:window|start_dragging"})"), "ok null");
  // Set after the first drag, so only the second drag fails; both drags are still logged.
  facilities.drag_result = std::unexpected(std::string("window not found"));
  EXPECT_EQ(post("main", R"({"cmd":"plugin:window|start_dragging"})"), "err window not found");

  EXPECT_EQ(post("bubble-toast",
                 R"({"cmd":"plugin:notification|notify","args":{"title":"T","tag":"m-1"}})"),
            "ok null");
  facilities.notify_result = std::unexpected(std::string("the notification service is gone"));
  // Key order inside the message does not matter, and a null tag reads as no tag.
  EXPECT_EQ(post("main", R"({"args":{"title":"新消息","body":"正文","tag":null},)"
                         R"("cmd":"plugin:notification|notify"})"),
            "err the notification service is gone");
  // A missing title is refused before the facility is called, so this call adds no log line.
  EXPECT_EQ(post("main", R"({"cmd":"plugin:notification|notify","args":{"body":"b"}})"),
            "err invalid args `title` for command `notify`: command notify missing required "
            "key title");
  facilities.notify_result = {};
  EXPECT_EQ(post("main", R"({"cmd":"plugin:notification|notify",)"
                         R"("args":{"title":"3 条新资讯","tag":"9","replaces":"7"}})"),
            "ok null");
  // A number for replaces is refused on type, and no call is logged.
  EXPECT_THAT(post("main", R"({"cmd":"plugin:notification|notify",)"
                           R"("args":{"title":"T","replaces":7}})"),
              ::testing::StartsWith("err invalid args `replaces` for command `notify`"));

  EXPECT_EQ(facilities.calls,
            (std::vector<std::string>{"drag bubble", "drag main", "notify bubble-toast T||m-1",
                                      "notify main 新消息|正文|<none>",
                                      "notify main 3 条新资讯||9 in place of 7"}));
}

// A piece is one mark byte (\x01 for more to come, \x02 for the last), a call name, a newline,
// then text. Each piece before the last is answered "ok null" at once, and the text is held per
// window and name until the last piece arrives.
TEST_F(PageBridgeTest, ACallInPiecesIsHandledOnceItsLastPieceCame) {
  // Two windows may use the same call name; the pieces of each stay apart.
  EXPECT_EQ(post("main", "\x01"
                         "c1\n{\"cmd\":\"plugin:notification|no"),
            "ok null");
  EXPECT_EQ(post("bubble-toast", "\x01"
                                 "c1\n{\"cmd\":\"plugin:notification|notify\","),
            "ok null");
  EXPECT_EQ(post("main", "\x01"
                         "c1\ntify\",\"args\":{\"title\":\"新"),
            "ok null");
  // Nothing reaches the facilities until some call's last piece has come.
  EXPECT_TRUE(facilities.calls.empty());
  // main's three pieces join into {"cmd":"plugin:notification|notify","args":{"title":"新消息"}},
  // which is handled as one notify call.
  EXPECT_EQ(post("main", "\x02"
                         "c1\n消息\"}}"),
            "ok null");
  EXPECT_EQ(post("bubble-toast", "\x02"
                                 "c1\n\"args\":{\"title\":\"T\"}}"),
            "ok null");
  // A last piece alone is a whole message.
  EXPECT_EQ(post("main", "\x02"
                         "c2\n{\"cmd\":\"plugin:window|start_dragging\"}"),
            "ok null");
  EXPECT_EQ(facilities.calls,
            (std::vector<std::string>{"notify main 新消息||<none>", "notify bubble-toast T||<none>",
                                      "drag main"}));
  // A finished call keeps nothing: its name starts afresh.
  EXPECT_EQ(post("main", "\x02"
                         "c1\n\"}}"),
            "err " + std::string(kBadMessageText));
  // A piece without a name, and a text that pieces together into no call.
  EXPECT_EQ(post("main", "\x01"
                         "c3"),
            "err " + std::string(kBadMessageText));
  EXPECT_EQ(post("main", "\x01"
                         "c4\n{\"cmd\":"),
            "ok null");
  // c4 pieces together into {"cmd":5}, whose cmd is not a string.
  EXPECT_EQ(post("main", "\x02"
                         "c4\n5}"),
            "err " + std::string(kBadMessageText));
  EXPECT_EQ(facilities.calls.size(), 3u);
}

// `message` posted in pieces of `size` characters under the call name `call`.
std::vector<std::string> pieces_of(std::string_view call, std::string_view message,
                                   std::size_t size) {
  std::vector<std::string> pieces;
  // The pieces.empty() clause gives an empty message one last piece. A 7-character message in
  // pieces of 3 yields pieces at 0, 3 and 6; only the one at 6 satisfies at + size >= 7 and gets
  // the last mark.
  for (std::size_t at = 0; at < message.size() || pieces.empty(); at += size) {
    const bool last = at + size >= message.size();
    pieces.push_back(std::string(1, last ? kLastPieceMark : kPieceMark) + std::string(call) + "\n" +
                     std::string(message.substr(at, size)));
  }
  return pieces;
}

TEST_F(PageBridgeTest, ACallWithBytesInPiecesIsAnsweredAsTheWholeMessageIs) {
  bridge.attach(app);
  // The arguments are read before the missing state is found: an answer about the arguments
  // shows what the command read.
  const std::string_view messages[] = {
      R"({"cmd":"upload_avatar","args":{"bytes":[137,80,78,71,0,255],"filename":"a.png","mime":"image/png"}})",
      R"({"cmd":"upload_avatar","args":{"bytes":[],"filename":"a.png","mime":"image/png"}})",
      R"({"cmd":"upload_avatar","args":{"bytes":[1,256],"filename":"a.png","mime":"image/png"}})",
      R"({"cmd":"upload_avatar","args":{"bytes":[1,2],"filename":[3,4],"mime":"image/png"}})",
      R"({"cmd":"upload_avatar","args":{"bytes":"[1,2]","filename":"a.png","mime":"image/png"}})",
      R"({"cmd":"upload_avatar","args":{"filename":"a.png","mime":"image/png"}})",
      R"({"cmd":"upload_avatar","args":{"bytes":[1,2,3})",
  };
  // Each split gets a fresh name, b1, b2 and so on, so no leftover from an earlier split can join
  // the next.
  int call = 0;
  for (const std::string_view message : messages) {
    // The whole message's answer is the reference that every pieced version must match.
    const std::string whole = post("main", message);
    for (const std::size_t size : {1, 3, 10}) {
      SCOPED_TRACE(std::string(message) + " in pieces of " + std::to_string(size));
      const auto pieces = pieces_of("b" + std::to_string(++call), message, size);
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_EQ(post("main", pieces[i]), "ok null");
      }
      EXPECT_EQ(post("main", pieces.back()), whole);
    }
  }
  // With well-formed arguments, the command reads them and then stops at the missing state.
  EXPECT_EQ(post("main", messages[0]), "err " + missing_state_text("upload_avatar"));
  EXPECT_EQ(post("main", messages[4]),
            "err invalid args `bytes` for command `upload_avatar`: invalid type: string "
            "\"[1,2]\", expected a sequence");
  // The splash page calls nothing, in pieces or not.
  const auto pieces = pieces_of("s1", messages[0], 8);
  // The splash pieces are accepted and the refusal comes only once the call is whole, so the
  // window check runs on the assembled call.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(post("splash", pieces[i]), "ok null");
  }
  EXPECT_EQ(post("splash", pieces.back()),
            "err Command upload_avatar not allowed on window splash");
}

TEST_F(PageBridgeTest, UnfinishedCallsHoldNoMoreThanTheLimit) {
  // The limit of 64 is shared by all unfinished calls, across windows.
  PageBridge small(facilities, 64);
  const auto answer = [&small](std::string_view label, std::string_view text) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    small.handle(label, text,
                 Responder([promise](CommandResult r) { promise->set_value(std::move(r)); }));
    return line_of(future.get());
  };
  const std::string too_long = "err " + std::string(kTooLongText);
  const std::string piece(30, ' ');
  // Only the text after the name is counted: two pieces of 30 make 60 of 64.
  EXPECT_EQ(answer("main", "\x01"
                           "a\n" +
                               piece),
            "ok null");
  EXPECT_EQ(answer("bubble", "\x01"
                             "a\n" +
                                 piece),
            "ok null");
  // Together the calls hold all but four characters; a piece of five ends its call.
  EXPECT_EQ(answer("main", "\x01"
                           "a\n"
                           "     "),
            too_long);
  // That call's pieces are let go of: the other call may grow by them.
  EXPECT_EQ(answer("bubble", "\x01"
                             "a\n" +
                                 piece),
            "ok null");
  // bubble holds 60 characters, and this 38-character last piece would bring it to 98, so the call
  // ends too long and nothing is dragged.
  EXPECT_EQ(answer("bubble", "\x02"
                             "a\n{\"cmd\":\"plugin:window|start_dragging\"}"),
            too_long);
  // main's earlier pieces were let go, so this last piece is a whole message within the limit.
  EXPECT_EQ(answer("main", "\x02"
                           "a\n{\"cmd\":\"plugin:window|start_dragging\"}"),
            "ok null");
  EXPECT_EQ(facilities.calls, std::vector<std::string>{"drag main"});
}

TEST_F(PageBridgeTest, PagesSayWhichEventsTheyListenTo) {
  EXPECT_EQ(post("main", R"({"cmd":"plugin:event|listen","args":{"event":"news:event"}})"),
            "ok null");
  EXPECT_EQ(post("bubble", R"({"cmd":"plugin:event|listen","args":{"event":"bubble:badge"}})"),
            "ok null");
  EXPECT_EQ(post("main", R"({"cmd":"plugin:event|unlisten","args":{"event":"news:event"}})"),
            "ok null");
  // A missing event name is refused, and no listen call is logged.
  EXPECT_EQ(post("main", R"({"cmd":"plugin:event|listen","args":{}})"),
            "err invalid args `event` for command `listen`: command listen missing required "
            "key event");
  EXPECT_EQ(facilities.calls,
            (std::vector<std::string>{"listen main news:event", "listen bubble bubble:badge",
                                      "unlisten main news:event"}));
}

TEST_F(PageBridgeTest, TheMainPageSaysWhichPicturesItNoLongerWants) {
  EXPECT_EQ(
      post("main",
           R"({"cmd":"plugin:picture|drop","args":{"address":"app://localhost/picture?src=x"}})"),
      "ok null");
  // Only the main window may drop pictures; the refusal comes before the address is looked at.
  EXPECT_EQ(
      post("bubble",
           R"({"cmd":"plugin:picture|drop","args":{"address":"app://localhost/avatar?src=x"}})"),
      "err Command plugin:picture|drop not allowed on window bubble");
  EXPECT_EQ(post("main", R"({"cmd":"plugin:picture|drop","args":{}})"),
            "err invalid args `address` for command `drop`: command drop missing required key "
            "address");
  EXPECT_EQ(facilities.calls, std::vector<std::string>{"drop main app://localhost/picture?src=x"});
}

// The sound is started and the call answered at once; a name that is no sound plays nothing.
TEST_F(PageBridgeTest, TheMainPageStartsNamedSounds) {
  struct SoundCase {
    std::string_view message;
    std::string answer;
  };
  // The sound name is matched against a fixed set, so a path-like name is refused as unknown and
  // never reaches play_sound.
  const SoundCase cases[] = {
      {R"({"cmd":"plugin:sound|play","args":{"sound":"chime"}})", "ok null"},
      {R"({"cmd":"plugin:sound|play","args":{"sound":"urgent"}})", "ok null"},
      {R"({"cmd":"plugin:sound|play","args":{"sound":"boy"}})", "ok null"},
      {R"({"cmd":"plugin:sound|play","args":{"sound":"girl"}})", "ok null"},
      {R"({"cmd":"plugin:sound|play","args":{"sound":"../../etc/passwd"}})",
       "err play: unknown sound ../../etc/passwd"},
      {R"({"cmd":"plugin:sound|play","args":{"sound":7}})",
       "err invalid args `sound` for command `play`: invalid type: integer `7`, expected a string"},
      {R"({"cmd":"plugin:sound|play","args":{}})",
       "err invalid args `sound` for command `play`: command play missing required key sound"},
  };
  for (const SoundCase& c : cases) EXPECT_EQ(post("main", c.message), c.answer) << c.message;
  EXPECT_EQ(post("bubble", R"({"cmd":"plugin:sound|play","args":{"sound":"chime"}})"),
            "err Command plugin:sound|play not allowed on window bubble");
  EXPECT_EQ(facilities.calls,
            (std::vector<std::string>{"sound 0", "sound 1", "sound 2", "sound 3"}));
}

// A page's announcement reaches its own window's announcer, bounded: a long text is cut at a
// character's end, an empty one says nothing.
TEST_F(PageBridgeTest, PagesHaveTheirWindowSayAnnouncements) {
  const auto announce = [](const std::string& text) {
    // The text is pasted raw into the JSON, which holds only because none of these texts needs
    // escaping.
    return R"({"cmd":"plugin:a11y|announce","args":{"text":")" + text + R"("}})";
  };
  // 333 three-byte characters fill 999 bytes; the next one does not fit in 1000.
  std::string long_text;
  // 334 characters make 1002 bytes; the expected log keeps substr(0, 999), which ends on a
  // character boundary because each character is three bytes.
  for (int i = 0; i < 334; ++i) long_text += "栏";
  struct AnnounceCase {
    std::string label;
    std::string message;
    std::string answer;
  };
  const AnnounceCase cases[] = {
      {"main", announce("栏目顺序已保存"), "ok null"},
      {"bubble-toast", announce("账号或密码错误"), "ok null"},
      {"main", announce(""), "ok null"},
      {"main", announce(long_text), "ok null"},
      {"main", R"({"cmd":"plugin:a11y|announce","args":{"text":3}})",
       "err invalid args `text` for command `announce`: invalid type: integer `3`, expected a "
       "string"},
      {"splash", announce("x"), "err Command plugin:a11y|announce not allowed on window splash"},
  };
  for (const AnnounceCase& c : cases) EXPECT_EQ(post(c.label, c.message), c.answer) << c.message;
  // The empty announcement answered "ok null" but left no log line.
  EXPECT_EQ(facilities.calls,
            (std::vector<std::string>{"announce main 栏目顺序已保存",
                                      "announce bubble-toast 账号或密码错误",
                                      "announce main " + long_text.substr(0, 999)}));
}

TEST_F(PageBridgeTest, TheLinkOpenerTakesOnlyLinksInItsScope) {
  EXPECT_EQ(post("main",
                 R"({"cmd":"plugin:opener|open_url","args":{"url":"https://a.example/x"}})"),
            "ok null");
  facilities.open_answer = std::unexpected(std::string("no handler for mailto"));
  EXPECT_EQ(post("main", R"({"cmd":"plugin:opener|open_url","args":{"url":"mailto:a@b"}})"),
            "err no handler for mailto");
  // A URL refused by link_refusal is answered by the bridge without calling open_url, unlike the
  // mailto link above, whose handler error came from the facility.
  EXPECT_EQ(post("main", R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})"),
            "err Not allowed to open url file:///etc/passwd");
  const std::string missing = post("main", R"({"cmd":"plugin:opener|open_url","args":{}})");
  EXPECT_TRUE(missing.starts_with("err invalid args `url` for command `open_url`")) << missing;
  EXPECT_EQ(facilities.calls,
            (std::vector<std::string>{"open https://a.example/x", "open mailto:a@b"}));
}

TEST_F(PageBridgeTest, ProgramCommandsGoToTheDispatcherWithTheirArguments) {
  // Before attach, program commands are unknown; after it, they reach the dispatcher.
  EXPECT_EQ(post("main", R"({"cmd":"get_session"})"), "err Command get_session not found");
  bridge.attach(app);
  EXPECT_EQ(post("main", R"({"cmd":"get_session"})"), "err " + missing_state_text("get_session"));
  EXPECT_EQ(post("main", R"({"cmd":"no_such_command","args":{}})"),
            "err Command no_such_command not found");
  // The arguments reach the command as the page wrote them; missing or null ones as {}.
  EXPECT_EQ(post("main", R"({"args":{"theme":"dark"},"cmd":"set_theme"})"),
            "err " + missing_state_text("set_theme"));
  // bubble may call set_theme; the wrong argument type is found before any state is needed.
  EXPECT_EQ(post("bubble", R"({"cmd":"set_theme","args":{"theme":5}})"),
            "err invalid args `theme` for command `set_theme`: invalid type: integer `5`, "
            "expected a string");
  const std::string without = "err invalid args `theme` for command `set_theme`: command "
                              "set_theme missing required key theme";
  // Null and missing args are both read as {}, so both give the same missing-key answer.
  EXPECT_EQ(post("main", R"({"cmd":"set_theme","args":null})"), without);
  EXPECT_EQ(post("main", R"({"cmd":"set_theme"})"), without);
  EXPECT_TRUE(facilities.calls.empty());
}

TEST_F(PageBridgeTest, UpdaterCallsFromTheMainPageReachTheUpdateService) {
  // Held for the whole test, so every updater call sees the temporary home.
  const testing::TempHome home;  // the updater's installation folders are looked up under HOME
  EXPECT_EQ(post("main", R"({"cmd":"plugin:updater|check","args":{"timeout":15000}})"),
            "err Command plugin:updater|check not found");
  bridge.attach(app);
  // An endpoint the updater may not fetch: the service's own refusal, without any request.
  app.updater_settings.endpoint = "http://example.org/latest.json";
  EXPECT_EQ(post("main", R"({"cmd":"plugin:updater|check","args":{"timeout":15000}})"),
            "err 更新地址必须使用 HTTPS");
  // No release with rid 4 was ever made, so the service reports it as not found.
  EXPECT_EQ(post("main", R"({"cmd":"plugin:updater|release","args":{"rid":4}})"),
            "err 找不到这个更新（rid 4）");
  EXPECT_EQ(post("bubble", R"({"cmd":"plugin:updater|check","args":{}})"),
            "err Command plugin:updater|check not allowed on window bubble");
  // Updater calls go to the App's update service, never to the desktop facilities.
  EXPECT_TRUE(facilities.calls.empty());
}

}  // namespace
}  // namespace velmora::desktop

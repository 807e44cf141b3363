// Scripted sessions through velmora-headless, as any test in any language would drive it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"

namespace velmora::testing {
namespace {

// Every stdout line of one driver run, in the order written, with shell-operation lines kept.
struct Session {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;

  // The answer line of a call id.
  nlohmann::json answer(const nlohmann::json& id) const {
    // Returns the first line whose id equals the given JSON value, so 1 and "1" are different ids.
    // Returns null when no line has that id, which lets a test check that a call was never
    // answered.
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id) return l;
    }
    return nullptr;
  }
  // Returns the lines that record the shell operation named op, in output order.
  std::vector<nlohmann::json> shell_ops(const std::string& op) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) {
      if (l.value("shell", "") == op) out.push_back(l);
    }
    return out;
  }
  // Returns the position of the first line equal to the given one, or lines.size() when none
  // matches.
  std::size_t index_of(const nlohmann::json& line) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return i;
    }
    return lines.size();
  }
};

// extra_env is pasted verbatim before `timeout`, so it can set further environment variables for
// the driver. Unlike run_lines, standard error is not redirected and shell lines are not dropped.
Session run_headless(const TempHome& home, const std::vector<std::string>& input,
                     const std::string& extra_env = "") {
  const auto in = home.root() / "in.jsonl";
  const auto out = home.root() / "out.jsonl";
  std::string text;
  for (const auto& l : input) text += l + "\n";
  write_file(in, text);
  const std::string cmd = "HOME='" + home.home().string() + "' XDG_CONFIG_HOME='" +
                          (home.root() / "config").string() + "' XDG_DATA_HOME='" +
                          (home.root() / "data").string() + "' " + extra_env + " timeout 60 '" +
                          VELMORA_HEADLESS + "' < '" + in.string() + "' > '" + out.string() + "'";
  const int status = std::system(cmd.c_str());
  Session s;
  s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(read_file(out));
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    s.lines.push_back(std::move(parsed));
  }
  return s;
}

// Ids may be numbers or strings and come back as given, and command names are matched
// case-sensitively. A plain-text line gets an error line without an id, and the session goes on to
// call 5.
TEST(HeadlessTest, AnswersCallsAndRecordsShellOperations) {
  TempHome home;
  const Session s = run_headless(
      home, {
                R"({"id":1,"cmd":"get_session"})",
                R"({"id":"two","cmd":"set_theme","args":{"theme":"gold"},"window":"main"})",
                R"({"id":3,"cmd":"Get_session"})",
                R"({"id":4,"cmd":"set_theme","args":{"theme":null}})",
                R"(this is not json)",
                R"({"id":5,"cmd":"enter_workspace"})",
            });
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(s.answer(1)["ok"]["logged_in"], false);
  EXPECT_EQ(s.answer("two")["ok"]["theme"], "gold");
  EXPECT_EQ(s.answer(3)["err"], "Command Get_session not found");
  EXPECT_EQ(s.answer(4)["err"],
            "invalid args `theme` for command `set_theme`: invalid type: null, expected a string");
  EXPECT_EQ(s.answer(5)["ok"], nullptr);
  // Two windows are created, and the first is "main". The last recorded size of 1280 by 840 is the
  // one the test holds to.
  ASSERT_EQ(s.shell_ops("create_window").size(), 2u);
  EXPECT_EQ(s.shell_ops("create_window")[0]["window"], "main");
  const auto sizes = s.shell_ops("set_size");
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back()["width"], 1280);
  EXPECT_EQ(sizes.back()["height"], 840);
  // A bad line is reported and the session goes on.
  bool reported = false;
  for (const auto& l : s.lines) reported |= l.contains("error");
  EXPECT_TRUE(reported);
  // The theme set through the driver is written to the settings file in the temporary home.
  EXPECT_EQ(load_settings(home.settings_path()).theme, "gold");
}

// A simulated focus makes the main window active. Two close requests hide it and leave it
// inactive, but the tray notice is posted only once.
TEST(HeadlessTest, SimulatedCloseAndFocus) {
  TempHome home;
  const Session s = run_headless(home, {
                                           R"({"id":1,"cmd":"finish_splash"})",
                                           R"({"sim":"focus","window":"main","value":true})",
                                           R"({"id":2,"cmd":"main_window_active"})",
                                           R"({"sim":"close_request","window":"main"})",
                                           R"({"sim":"close_request","window":"main"})",
                                           R"({"id":3,"cmd":"main_window_active"})",
                                       });
  EXPECT_EQ(s.answer(2)["ok"], true);
  EXPECT_EQ(s.answer(3)["ok"], false);
  const auto notices = s.shell_ops("notify");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["body"], "已最小化到系统托盘，单击托盘图标可重新打开，右键托盘可退出。");
  // Each close request hides the window, so at least two hide operations are recorded.
  EXPECT_EQ(s.shell_ops("hide").size() >= 2, true);
}

// Input ends right after the call, yet the bubble's show is still recorded: the driver waits for
// tasks that commands started before it exits.
TEST(HeadlessTest, WaitsForTasksAtEndOfInput) {
  TempHome home;
  const Session s =
      run_headless(home, {R"({"id":1,"cmd":"set_bubble_enabled","args":{"enabled":true}})"});
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(s.answer(1)["ok"]["bubble_enabled"], true);
  const auto shown = s.shell_ops("show");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back()["window"], "bubble");
}

// quit_app answers null, records one exit with code 0, and stops reading input, so call 2 gets no
// answer.
TEST(HeadlessTest, QuitEndsTheSessionWithCodeZero) {
  TempHome home;
  const Session s = run_headless(home, {
                                           R"({"id":1,"cmd":"quit_app"})",
                                           R"({"id":2,"cmd":"get_session"})",
                                       });
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(s.answer(1)["ok"], nullptr);
  EXPECT_EQ(s.answer(2), nullptr);  // never read
  ASSERT_EQ(s.shell_ops("exit").size(), 1u);
  EXPECT_EQ(s.shell_ops("exit")[0]["code"], 0);
}

// The first run's result is not checked. The second keeps standard input open for 3 seconds with
// `sleep`, so the 100 ms splash timer fires before input ends.
TEST(HeadlessTest, SplashTimerFallback) {
  TempHome home;
  // The input stays open long enough for the shortened timer to fire.
  const Session s = run_headless(home, {R"({"id":1,"cmd":"get_session"})"},
                                 "VELMORA_SPLASH_TIMEOUT_MS=50");
  (void)s;
  // With input closed at once the timer may be cut short; run it with a pause instead.
  const auto out = home.root() / "out2.jsonl";
  const std::string cmd =
      "(echo '{\"id\":1,\"cmd\":\"get_session\"}'; sleep 3) | HOME='" + home.home().string() +
      "' XDG_CONFIG_HOME='" + (home.root() / "config").string() + "' XDG_DATA_HOME='" +
      (home.root() / "data").string() + "' VELMORA_SPLASH_TIMEOUT_MS=100 timeout 60 '" +
      VELMORA_HEADLESS + "' > '" + out.string() + "'";
  // A pipeline's status is that of its last command, here `timeout` and the driver.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string text = read_file(out);
  // These searches match the exact serialized text, so they depend on key order and on the absence
  // of spaces.
  EXPECT_NE(text.find(R"({"shell":"close","window":"splash"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"shell":"show","window":"main"})"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::testing

/*
 * Integration tests that drive the app's window and share-poster commands through a scripted shell
 * that records every window operation and can be told to fail chosen ones. Each test calls start()
 * or setup_app() before issuing commands, and the ok()/err()/call() helpers return a command's
 * JSON text or its error. WindowCommandsTest adds ops() to turn the shell log into
 * "operation:window" strings, so tests can check which calls happened and in what order.
 * SharePosterTest writes a user-dirs file in SetUp, before start() runs, so saved posters land
 * under a known Pictures folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app_fixture.h"

namespace velmora::testing {
namespace {

class WindowCommandsTest : public AppTest {
 protected:
  // Keeps only log entries that carry a "shell" key and renders each as its value, a colon, and
  // the window name, which defaults to empty. For example, {"shell":"close","window":"splash"}
  // becomes "close:splash", and a notify entry with no window becomes "notify:". Log order is
  // preserved.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& line : shell.log()) {
      if (line.contains("shell")) {
        out.push_back(line["shell"].get<std::string>() + ":" + line.value("window", ""));
      }
    }
    return out;
  }
};

// The bubble is created before finish_splash so the test can check that the handover leaves it
// hidden. The second half checks that show_main_window restores a minimized main window without
// trying to close the splash again.
TEST_F(WindowCommandsTest, FinishSplashRevealsMainOnceAndAgain) {
  start();
  ASSERT_TRUE(shell.create_window(plain_window("bubble", "bubble.html")));
  EXPECT_EQ(ok("finish_splash"), "null");
  EXPECT_FALSE(shell.has_window("splash"));
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(shell.window("bubble")->visible);

  ASSERT_TRUE(shell.minimize("main"));
  // Clearing the log here limits ops() to the calls made by show_main_window.
  shell.clear_log();
  EXPECT_EQ(ok("show_main_window"), "null");
  EXPECT_FALSE(shell.window("main")->minimized);
  const auto seen = ops();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "close:splash"), 0);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "unminimize:main"), seen.end());
}

TEST_F(WindowCommandsTest, WorkspaceLayouts) {
  start();
  EXPECT_EQ(ok("enter_workspace"), "null");
  auto main = *shell.window("main");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 840);
  EXPECT_EQ(main.min_width, 1000);
  EXPECT_EQ(main.min_height, 640);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.decorations);

  // From here the log holds only what leave_workspace does, so the exact list below fixes both the
  // set of calls and their order; reordering them fails the test even when the final window state
  // matches.
  shell.clear_log();
  EXPECT_EQ(ok("leave_workspace"), "null");
  main = *shell.window("main");
  EXPECT_EQ(main.width, 420);
  EXPECT_EQ(main.height, 680);
  EXPECT_EQ(main.min_width, 420);
  EXPECT_EQ(main.min_height, 620);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.decorations);
  EXPECT_EQ(ops(), (std::vector<std::string>{"has_window:main", "set_resizable:main",
                                             "set_decorations:main", "set_min_size:main",
                                             "set_size:main", "center:main"}));
}

// A stored sign-in enters the workspace while the splash is up: the main window must stay
// hidden until the splash hands over. After a sign-in on the card it is shown and gets focus.
TEST_F(WindowCommandsTest, EnteringTheWorkspaceShowsNothingUnderTheSplash) {
  start();
  EXPECT_EQ(ok("enter_workspace"), "null");
  auto main = *shell.window("main");
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.focused);
  EXPECT_TRUE(shell.has_window("splash"));

  EXPECT_EQ(ok("finish_splash"), "null");
  main = *shell.window("main");
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);

  // After the splash is gone, entering the workspace again must refocus main, even though the last
  // focus event said it had lost focus.
  ok("leave_workspace");
  ASSERT_TRUE(shell.simulate_focus("main", false));
  EXPECT_FALSE(shell.window("main")->focused);
  EXPECT_EQ(ok("enter_workspace"), "null");
  EXPECT_TRUE(shell.window("main")->focused);

  // A failed visibility query is taken as hidden: nothing is mapped by mistake.
  ASSERT_TRUE(shell.hide("main"));
  // From now on, is_visible on main returns the error "gone".
  shell.fail_operation("is_visible", "main", "gone");
  EXPECT_EQ(ok("enter_workspace"), "null");
  EXPECT_FALSE(shell.window("main")->visible);
}

// A failing set_size on main and a failing show do not make either command return an error. The
// steps after them still take effect: the minimum width is still applied, and main still gets
// focus.
TEST_F(WindowCommandsTest, WindowErrorsAreIgnored) {
  start();
  shell.fail_operation("set_size", "main", "boom");
  shell.fail_operation("show", "", "boom");
  EXPECT_EQ(ok("enter_workspace"), "null");
  EXPECT_EQ(shell.window("main")->min_width, 1000);
  EXPECT_EQ(ok("finish_splash"), "null");
  EXPECT_TRUE(shell.window("main")->focused);
}

TEST_F(WindowCommandsTest, MainWindowActive) {
  start();
  // Before the splash hands over, main is hidden, so the answer is false.
  EXPECT_EQ(ok("main_window_active"), "false");  // hidden
  ok("finish_splash");
  ASSERT_TRUE(shell.simulate_focus("main", false));
  EXPECT_EQ(ok("main_window_active"), "false");
  ASSERT_TRUE(shell.simulate_focus("main", true));
  shell.clear_log();
  EXPECT_EQ(ok("main_window_active"), "true");
  // A visible window whose last focus event said focused is not asked again.
  const auto asked = ops();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "is_focused:main"), 0);
  ASSERT_TRUE(shell.hide("main"));
  // Hiding main makes the answer false again, even though the last focus event said focused.
  EXPECT_EQ(ok("main_window_active"), "false");
  shell.fail_operation("is_visible", "main", "gone");
  ASSERT_TRUE(shell.show("main"));
  // The window is shown, but its visibility query fails, so it counts as hidden and the answer
  // stays false.
  EXPECT_EQ(ok("main_window_active"), "false");
}

// Unlike the layout commands, set_update_modal passes a failing set_always_on_top or set_focus
// back to the caller as its error. A disabled modal only clears always-on-top.
TEST_F(WindowCommandsTest, UpdateModal) {
  start();
  EXPECT_EQ(ok("set_update_modal", R"({"enabled":true})"), "null");
  auto main = *shell.window("main");
  EXPECT_TRUE(main.always_on_top);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);

  ASSERT_TRUE(shell.hide("main"));
  EXPECT_EQ(ok("set_update_modal", R"({"enabled":false})"), "null");
  main = *shell.window("main");
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.visible);  // false neither shows nor focuses

  shell.fail_operation("set_always_on_top", "main", "no top");
  EXPECT_EQ(err("set_update_modal", R"({"enabled":true})"), "no top");
  // The failures are cleared so the next call gets past set_always_on_top and reaches set_focus.
  shell.clear_failures();
  shell.fail_operation("set_focus", "main", "no focus");
  EXPECT_EQ(err("set_update_modal", R"({"enabled":true})"), "no focus");
}

// The splash is created by hand and setup_app runs without start(), so no main window ever exists.
// Every command must still answer normally, and finish_splash still closes the splash and leaves
// the bubble hidden.
TEST_F(WindowCommandsTest, WithoutMainWindowCommandsStillAnswer) {
  ASSERT_TRUE(shell.create_window(plain_window("splash", "splash.html")));
  ASSERT_TRUE(setup_app(app));
  ASSERT_TRUE(shell.create_window(plain_window("bubble", "bubble.html")));
  EXPECT_EQ(ok("enter_workspace"), "null");
  EXPECT_EQ(ok("leave_workspace"), "null");
  EXPECT_EQ(ok("set_update_modal", R"({"enabled":true})"), "null");
  EXPECT_EQ(ok("main_window_active"), "false");
  EXPECT_EQ(ok("finish_splash"), "null");
  EXPECT_FALSE(shell.has_window("splash"));
  EXPECT_FALSE(shell.window("bubble")->visible);
}

// A close request hides main rather than destroying it and shows the bubble when it is enabled.
// Across two closes, one with the bubble on and one with it off, exactly one notice is sent, so
// the notice is given only once.
TEST_F(WindowCommandsTest, CloseHidesToBubbleWithOneNotice) {
  start();
  ok("finish_splash");
  ok("set_bubble_enabled", R"({"enabled":true})");
  ok("finish_splash");  // hides the bubble again
  shell.clear_log();

  ASSERT_TRUE(shell.simulate_close_request("main"));
  ASSERT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("bubble")->visible);
  ok("set_bubble_enabled", R"({"enabled":false})");
  ASSERT_TRUE(shell.simulate_close_request("main"));

  // Gathers the body of every notify entry and checks each one's title on the way.
  std::vector<std::string> bodies;
  for (const auto& line : shell.log()) {
    if (line.value("shell", "") == "notify") {
      EXPECT_EQ(line["title"], "Velmora");
      bodies.push_back(line["body"]);
    }
  }
  EXPECT_EQ(bodies, std::vector<std::string>{
                        "已最小化到桌面悬浮球，单击悬浮球或托盘图标可重新打开，右键托盘可退出。"});
}

// With no bubble enabled, the first close sends the tray notice instead and creates no bubble
// window.
TEST_F(WindowCommandsTest, FirstCloseWithoutBubbleGivesTheTrayNotice) {
  start();
  ASSERT_TRUE(shell.simulate_close_request("main"));
  EXPECT_FALSE(shell.has_window("bubble"));
  const auto notices = shell.log();
  const auto it = std::find_if(notices.begin(), notices.end(),
                               [](const auto& l) { return l.value("shell", "") == "notify"; });
  ASSERT_NE(it, notices.end());
  EXPECT_EQ((*it)["body"], "已最小化到系统托盘，单击托盘图标可重新打开，右键托盘可退出。");
}

// Focus events from the shell update the main_focused flag in app state, which main_window_active
// consults.
TEST_F(WindowCommandsTest, FocusEventsAreTracked) {
  start();
  ASSERT_TRUE(shell.simulate_focus("main", true));
  EXPECT_TRUE(state().main_focused.load());
  ASSERT_TRUE(shell.simulate_focus("main", false));
  EXPECT_FALSE(state().main_focused.load());
}

// The timer fires after 100 ms. The loop polls every 20 ms for at most 100 rounds (about 2 s) and
// stops as soon as the splash is gone.
TEST_F(WindowCommandsTest, SplashTimerRevealsMainWhenThePagesDidNot) {
  app.splash_timeout = std::chrono::milliseconds(100);
  start();
  for (int i = 0; i < 100 && shell.has_window("splash"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(shell.has_window("splash"));
  EXPECT_TRUE(shell.window("main")->visible);
}

// The wait of 400 ms is well past the 150 ms timer. A timer that fires after the splash has ended
// must not show main again.
TEST_F(WindowCommandsTest, SplashTimerDoesNothingAfterTheSplashEnded) {
  app.splash_timeout = std::chrono::milliseconds(150);
  start();
  ok("finish_splash");
  ASSERT_TRUE(shell.hide("main"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(shell.window("main")->visible);
}

// ---- Share posters -------------------------------------------------------------------------

class SharePosterTest : public AppTest {
 protected:
  // The expected save folder, a fixed subfolder of the Pictures directory that SetUp configures.
  std::filesystem::path folder() { return home.home() / "Pictures" / "Quillpost"; }
  // Points the Pictures directory at $HOME/Pictures; start() must run after this so the setting is
  // read.
  void SetUp() override {
    write_file(home.root() / "config" / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
  }
};

TEST_F(SharePosterTest, FileNamesAreCleaned) {
  start();
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"a/b:c.png", "a_b_c.png"},
      {"", "分享海报.png"},
      {"   ", "分享海报.png"},
      {" x.png ", " x.png "},
      {"???", "___"},
      {R"(a\b*c"d<e>f|g.png)", "a_b_c_d_e_f_g.png"},
      {"..", "分享海报.png"},
      {".", "分享海报.png"},
      {"a\nb.png", "a_b.png"},
      {"海报 1.png", "海报 1.png"},
  };
  for (const auto& c : cases) {
    nlohmann::json args = {{"bytes", {1, 2, 3}}, {"filename", c.name}};
    const auto r = call("save_share_image", args.dump());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const std::string path = (folder() / c.file).string();
    // The command returns the saved path as a JSON string, and the file holds exactly the bytes
    // that were sent.
    EXPECT_EQ(r->text, nlohmann::json(path).dump()) << c.name;
    EXPECT_EQ(read_file(folder() / c.file), std::string("\x01\x02\x03", 3)) << c.name;
  }
}

// Saving twice to the same name returns the same path, and an empty byte list truncates the
// existing file to zero length.
TEST_F(SharePosterTest, OverwritesAndWritesEmptyFiles) {
  start();
  const std::string first = ok("save_share_image", R"({"bytes":[1],"filename":"p.png"})");
  const std::string second = ok("save_share_image", R"({"bytes":[],"filename":"p.png"})");
  EXPECT_EQ(first, second);
  EXPECT_EQ(read_file(folder() / "p.png"), "");
}

// If a symlink already sits at the target name, the save fails and the file it points to keeps its
// contents.
TEST_F(SharePosterTest, DoesNotFollowASymlink) {
  start();
  std::filesystem::create_directories(folder());
  const auto victim = home.root() / "victim.txt";
  write_file(victim, "keep");
  std::filesystem::create_symlink(victim, folder() / "p.png");
  EXPECT_FALSE(err("save_share_image", R"({"bytes":[65],"filename":"p.png"})").empty());
  EXPECT_EQ(read_file(victim), "keep");
}

// Without the user-dirs file, the save folder is created directly under home.
TEST_F(SharePosterTest, WithoutAPicturesFolderUsesHome) {
  std::filesystem::remove(home.root() / "config" / "user-dirs.dirs");
  start();
  const auto r = call("save_share_image", R"({"bytes":[1],"filename":"p.png"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::filesystem::exists(home.home() / "Quillpost" / "p.png"));
}

TEST_F(SharePosterTest, FolderThatCannotBeCreatedGivesTheError) {
  start();
  // A regular file occupies the Pictures path, so creating the folder fails and the
  // operating-system error is passed through.
  write_file(home.home() / "Pictures", "a file, not a folder");
  EXPECT_NE(err("save_share_image", R"({"bytes":[1],"filename":"p.png"})").find("os error"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::testing

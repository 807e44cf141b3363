/*
 * Tests of the session commands run through the app fixture. Most tests write or leave out a
 * settings file and call start(). They then drive commands with ok and err, or call apply_login,
 * apply_profile and require_auth directly on state(). Each test checks the JSON answer, the
 * settings file on disk and the state slots. Signing in opens a per-user cache file under
 * data_dir/cache. Logout empties the cache slot and the stream task and saves the file with the
 * token cleared and the preferences kept. The two death tests use Guarded on its own and expect
 * the process to die on a second lock held at once, or on locking again after a throw.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/session.h"
#include "app_fixture.h"
#include "core/settings/settings.h"

namespace velmora::testing {
namespace {

class SessionCommandsTest : public AppTest {
 protected:
  // Every caller runs this before start(), so start reads a signed-in session. The theme "ocean"
  // and the channel order {3, 1} are checked later to show that logout and login keep preferences.
  void sign_in_on_disk() {
    Settings s = signed_in_settings("https://a.example", "tok", "alice");
    s.display_name = "Alice";
    s.avatar_url = "/a.png";
    s.role = "member";
    s.theme = "ocean";
    s.channel_order = {3, 1};
    write_settings(s);
  }
};

TEST_F(SessionCommandsTest, FirstStartCreatesFoldersButNoSettingsFile) {
  start();
  EXPECT_TRUE(std::filesystem::is_directory(home.config_dir()));
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  // Masking with perms::all keeps only the permission bits, so the config folder must be rwx for
  // the owner and closed to group and others.
  EXPECT_EQ(std::filesystem::status(home.config_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A first start makes folders only; the file appears on the first write, as
  // LogoutWhenSignedOutStillWritesTheFile shows.
  EXPECT_FALSE(std::filesystem::exists(home.settings_path()));
  EXPECT_EQ(
      ok("get_session"),
      std::string(R"({"server_url":")") + std::string(DEFAULT_SERVER_URL) +
          R"(","logged_in":false,"username":"","display_name":null,"avatar_url":null,"role":""})");
  // Right after set-up the slots are empty and the counters and flags are at rest.
  EXPECT_EQ(state().db.lock()->get(), nullptr);
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  EXPECT_EQ(state().toast_seq.load(), 0u);
  EXPECT_EQ(state().badge_count.load(), 0u);
  EXPECT_FALSE(state().quitting.load());
  EXPECT_FALSE(state().main_focused.load());
  EXPECT_FALSE(state().minimize_notice_shown.load());
}

TEST_F(SessionCommandsTest, StoredSignInOpensTheCache) {
  sign_in_on_disk();
  start();
  EXPECT_NE(state().db.lock()->get(), nullptr);
  // The cache file is named after the stored user: news_alice.db for alice.
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "cache" / "news_alice.db"));
  EXPECT_EQ(
      ok("get_session"),
      R"({"server_url":"https://a.example","logged_in":true,"username":"alice","display_name":"Alice","avatar_url":"/a.png","role":"member"})");
}

TEST_F(SessionCommandsTest, SetServerNormalisesAndSaves) {
  start();
  struct Case {
    const char* input;
    std::string stored;
  };
  const Case cases[] = {
      {"", std::string(DEFAULT_SERVER_URL)},
      {"  news.example.com/ ", "http://news.example.com"},
      {"https://x.example//", "https://x.example"},
      {"HTTPS://x.example", "http://HTTPS://x.example"},
  };
  for (const auto& c : cases) {
    nlohmann::json args = {{"server", c.input}};
    const std::string view = ok("set_server", args.dump());
    EXPECT_NE(view.find("\"server_url\":\"" + c.stored + "\""), std::string::npos) << view;
    // Both the answer and the file are checked for each case, so set_server answers only after its
    // save.
    EXPECT_EQ(load_settings(home.settings_path()).server_url, c.stored);
  }
}

TEST_F(SessionCommandsTest, LogoutClearsTheSessionAndKeepsTheRest) {
  sign_in_on_disk();
  start();
  // This task sleeps for an hour, so it ends within the five seconds below only if logout stops
  // it.
  state().stream_task.lock()->emplace(runtime.spawn([](TaskContext& t) {
    t.sleep_for(std::chrono::hours(1));
  }));
  const TaskHandle stream = **state().stream_task.lock();

  EXPECT_EQ(
      ok("logout"),
      R"({"server_url":"https://a.example","logged_in":false,"username":"","display_name":null,"avatar_url":null,"role":""})");
  EXPECT_TRUE(stream.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  EXPECT_EQ(state().db.lock()->get(), nullptr);
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.token, "");
  EXPECT_EQ(saved.server_url, "https://a.example");
  EXPECT_EQ(saved.theme, "ocean");
  EXPECT_EQ(saved.channel_order, (std::vector<std::int64_t>{3, 1}));
}

TEST_F(SessionCommandsTest, LogoutWhenSignedOutStillWritesTheFile) {
  start();
  EXPECT_NE(ok("logout").find("\"logged_in\":false"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home.settings_path()));
}

TEST_F(SessionCommandsTest, FailedSaveKeepsTheServerInMemoryAndFailedLogoutStillSignsOut) {
  sign_in_on_disk();
  start();
  // Once the file cannot be written, set_server answers with the OS error text, yet get_session
  // below shows the new server is kept in memory.
  block_settings_file();
  const std::string e = err("set_server", R"({"server":"https://b.example"})");
  EXPECT_NE(e.find("os error"), std::string::npos) << e;
  EXPECT_NE(ok("get_session").find("https://b.example"), std::string::npos);

  // Sign-out ends the session in memory even when the file keeps it, and says so.
  EXPECT_NE(err("logout").find("已退出登录"), std::string::npos);
  EXPECT_NE(ok("get_session").find("\"logged_in\":false"), std::string::npos);
  EXPECT_EQ(state().db.lock()->get(), nullptr);
}

TEST_F(SessionCommandsTest, QuitSetsTheFlagAndExitsWithZero) {
  start();
  EXPECT_EQ(ok("quit_app"), "null");
  EXPECT_TRUE(state().quitting.load());
  EXPECT_EQ(shell.exit_code(), 0);
  // The main window may now really close.
  ASSERT_TRUE(shell.simulate_close_request("main"));
  EXPECT_FALSE(shell.has_window("main"));
}

TEST_F(SessionCommandsTest, ToastPayloadIsNullUntilAToastAndThenStays) {
  start();
  EXPECT_EQ(ok("bubble_toast_payload"), "null");
  // Reading the payload does not consume it: both reads below return the same JSON.
  state().toast_payload.lock()->emplace(BubbleToastPayload{7, "标题", "快讯", true});
  const std::string expected = R"({"id":7,"title":"标题","channel":"快讯","urgent":true})";
  EXPECT_EQ(ok("bubble_toast_payload"), expected);
  EXPECT_EQ(ok("bubble_toast_payload"), expected);
}

TEST_F(SessionCommandsTest, ApplyProfileStoresThreeFields) {
  sign_in_on_disk();
  start();
  UserProfile p;
  // The profile's username is not applied, so the saved name stays alice. A nullopt display name
  // replaces "Alice" with null.
  p.username = "ignored";
  p.role = "vip";
  p.display_name = std::nullopt;
  p.avatar_url = "/b.png";
  ASSERT_TRUE(apply_profile(state(), p));
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.role, "vip");
  EXPECT_EQ(saved.display_name, std::nullopt);
  EXPECT_EQ(saved.avatar_url, "/b.png");
  EXPECT_EQ(saved.username, "alice");
  EXPECT_EQ(
      ok("get_session"),
      R"({"server_url":"https://a.example","logged_in":true,"username":"alice","display_name":null,"avatar_url":"/b.png","role":"vip"})");
}

TEST_F(SessionCommandsTest, ApplyLoginWithoutTokenChangesNothing) {
  start();
  TokenPayload p;
  p.username = "bob";
  // Without an access token, apply_login fails before any write, so no settings file exists
  // afterwards.
  const auto r = apply_login(state(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "登录响应缺少令牌");
  EXPECT_FALSE(std::filesystem::exists(home.settings_path()));
}

TEST_F(SessionCommandsTest, ApplyLoginStoresTheSessionAndOpensTheCache) {
  sign_in_on_disk();
  start();
  TokenPayload p;
  p.access_token = "new-token";
  p.username = "bob";
  p.role = "member";
  // The new user's display name and avatar come from the payload, so they become null rather than
  // keeping the old user's values, while the theme stays.
  const auto view = apply_login(state(), p);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->logged_in);
  EXPECT_EQ(view->username, "bob");
  EXPECT_EQ(view->display_name, std::nullopt);
  EXPECT_EQ(view->avatar_url, std::nullopt);
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.token, "new-token");
  EXPECT_EQ(saved.theme, "ocean");
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "cache" / "news_bob.db"));
}

TEST_F(SessionCommandsTest, SignInKeepsPreferencesChangedMeanwhile) {
  sign_in_on_disk();
  start();
  // Hold the cache slot so that the sign-in stops half-way, after it began and before it commits.
  HeldLock held_cache(state().db);
  std::future<std::expected<SessionView, std::string>> login = std::async(std::launch::async, [&] {
    TokenPayload p;
    p.access_token = "t2";
    p.username = "carol";
    return apply_login(state(), p);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ok("set_theme", R"({"theme":"gold"})");
  held_cache.release();
  ASSERT_TRUE(login.get());
  EXPECT_EQ(load_settings(home.settings_path()).theme, "gold");
  EXPECT_EQ(load_settings(home.settings_path()).token, "t2");
  EXPECT_NE(ok("get_preferences").find("\"theme\":\"gold\""), std::string::npos);
}

TEST_F(SessionCommandsTest, RequireAuth) {
  start();
  // An unset token gives "未登录", while a token of three spaces passes and comes back unchanged.
  EXPECT_EQ(require_auth(state()).error(), "未登录");
  state().settings.lock()->token = "   ";
  const auto auth = require_auth(state());
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->token, "   ");
  // With no server stored, the URL is DEFAULT_SERVER_URL.
  EXPECT_EQ(current_server_url(state()), std::string(DEFAULT_SERVER_URL));
}

// Holding one Guarded lock while taking another is fatal, even on two separate objects.
TEST(GuardedDeathTest, TwoStateLocksAtOnceAreFatal) {
  Guarded<int> a;
  Guarded<int> b;
  EXPECT_DEATH(
      {
        auto la = a.lock();
        auto lb = b.lock();
      },
      "two application-state locks");
}

// A throw that unwinds a live lock poisons the Guarded, so the next lock dies with a message
// containing "poisoned".
TEST(GuardedDeathTest, APoisonedLockIsFatal) {
  EXPECT_DEATH(
      {
        Guarded<int> g;
        try {
          auto l = g.lock();
          throw 1;
        } catch (int) {
        }
        auto again = g.lock();
      },
      "poisoned");
}

}  // namespace
}  // namespace velmora::testing

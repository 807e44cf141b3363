// Signing in while a live stream runs: the stream stops before the session and cache change.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "core/runtime/task_runtime.h"
#include "core/settings/settings.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Signed in as carol with an old token, a running stream and carol's cache open, then logged in as
// alice through the service.
TEST_F(AccountCommandsTest, LoginStoresTheSessionStopsTheStreamAndSwitchesTheCache) {
  add_alice();
  store_settings(svc.base_url(), "old-token", "carol");
  start();
  MessageDb* carol_db = open_db();
  ASSERT_NE(carol_db, nullptr);
  const TaskHandle stream = fake_stream();

  // The name " alice " is sent with spaces, and the answer and file show plain "alice", so login
  // trims it.
  EXPECT_EQ(ok("login", R"({"username":" alice ","password":"secret99"})"),
            session_text(svc.base_url(), true, "alice", "爱丽丝", "/avatars/a.png", "member"));

  EXPECT_TRUE(stream.wait_for(5s));
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  // A cache is open again after the login, and alice's file exists, so the login replaced carol's
  // cache.
  EXPECT_NE(open_db(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "cache" / "news_alice.db"));
  const Settings saved = load_settings(home.settings_path());
  // The token is the one the service issued, not "old-token".
  EXPECT_TRUE(saved.token.starts_with("vt_")) << saved.token;
  EXPECT_EQ(saved.username, "alice");
  EXPECT_EQ(saved.display_name, "爱丽丝");
  EXPECT_EQ(saved.avatar_url, "/avatars/a.png");
  EXPECT_EQ(saved.role, "member");
  EXPECT_EQ(saved.server_url, svc.base_url());
  // Preferences stay.
  EXPECT_EQ(saved.theme, "ocean");
  EXPECT_EQ(saved.channel_order, (std::vector<std::int64_t>{3, 1}));
  // The settings in memory match the file exactly.
  EXPECT_EQ(*state().settings.lock(), saved);
  // The new token works for signed-in commands.
  EXPECT_NE(ok("get_me").find(R"("username":"alice")"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing

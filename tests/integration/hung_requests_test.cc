// Requests the service leaves hanging hold only their share of the workers, of one command or of
// many: what the user waits for meanwhile is answered at once. The real dispatcher and runtime
// against the test service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "service/test_service.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// More history requests than the shared lane has workers.
constexpr int kHungRequests = 80;

ServiceOptions roomy_service() {
  ServiceOptions options;
  // Every hung request holds a thread of the service too: enough that the service itself never
  // makes the others wait, with or without the bound on the client's side.
  options.threads = 128;
  return options;
}

class HungRequestsTest : public AppTest {
 protected:
  void SetUp() override {
    ServiceUser u;
    u.username = "alice";
    u.password = "pw";
    service.add_user(u);
    alice_token = service.issue_token("alice");
    write_settings(signed_in_settings(service.base_url(), alice_token, "alice"));
    start();
  }

  TestService service{roomy_service()};
  std::string alice_token;
};

TEST_F(HungRequestsTest, WhatTheUserWaitsForIsAnsweredBesideEightyHungHistoryRequests) {
  Reply hang;
  hang.delay = 60s;
  hang.once = false;
  service.script("GET", "/api/messages", hang);
  std::vector<std::future<CommandResult>> history;
  for (int i = 0; i < kHungRequests; ++i) history.push_back(call_later("fetch_history"));
  ASSERT_TRUE(eventually([&] { return !service.requests("GET", "/api/messages").empty(); }));

  struct Wait {
    const char* command;
    const char* args;
  };
  const std::vector<Wait> waits = {
      {"fetch_channels", "{}"},
      {"get_me", "{}"},
      {"login", R"({"username":"alice","password":"pw"})"},
  };
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.command);
    const auto start = Clock::now();
    auto answer = call_later(w.command, w.args);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const CommandResult result = answer.get();
    EXPECT_TRUE(result) << result.error();
    EXPECT_LT(Clock::now() - start, 5s);
  }
  // The history requests still hang: the answers above did not wait for them to end.
  for (auto& h : history) EXPECT_NE(h.wait_for(0s), std::future_status::ready);
}

// Eight hung calls of each of eight commands: as many as the shared lane has workers. Together
// they hold only part of them, and a command of its own still gets one at once.
TEST_F(HungRequestsTest, WhatTheUserWaitsForIsAnsweredBesideHungCallsOfManyCommands) {
  struct Hung {
    const char* method;
    const char* path;
    const char* command;
    const char* args;
  };
  const std::vector<Hung> hung = {
      {"GET", "/api/messages", "fetch_history", "{}"},
      {"GET", "/api/auth/me", "get_me", "{}"},
      {"GET", "/api/public/config", "public_config", "{}"},
      {"GET", "/api/auth/wechat/config", "wechat_config", "{}"},
      {"GET", "/api/library/ids", "library_ids", "{}"},
      {"GET", "/api/library", "library_messages", R"({"kind":"saved"})"},
      {"POST", "/api/auth/wechat/ticket", "create_wechat_ticket", "{}"},
      {"POST", "/api/auth/sms/send", "send_sms", R"({"phone":"13800000000"})"},
  };
  Reply hang;
  hang.delay = 60s;
  hang.once = false;
  std::vector<std::future<CommandResult>> calls;
  for (const Hung& h : hung) {
    service.script(h.method, h.path, hang);
    for (int i = 0; i < 8; ++i) calls.push_back(call_later(h.command, h.args));
  }
  for (const Hung& h : hung) {
    ASSERT_TRUE(eventually([&] { return !service.requests(h.method, h.path).empty(); }))
        << h.command;
  }

  const auto start = Clock::now();
  auto channels = call_later("fetch_channels");
  ASSERT_EQ(channels.wait_for(10s), std::future_status::ready);
  const CommandResult result = channels.get();
  EXPECT_TRUE(result) << result.error();
  EXPECT_LT(Clock::now() - start, 5s);
  for (auto& c : calls) EXPECT_NE(c.wait_for(0s), std::future_status::ready);
}

// Calls a session left waiting for a worker belong to it: after a sign-in as someone else they end
// without ever reaching the service, rather than running as the new user.
TEST_F(HungRequestsTest, CallsLeftWaitingBySessionNeverRunInTheNext) {
  ServiceUser bob;
  bob.username = "bob";
  bob.password = "pw";
  service.add_user(bob);
  Reply hang;
  hang.delay = 60s;
  hang.once = false;
  service.script("GET", "/api/messages", hang);
  // More than one command may run at once: some wait for their turn.
  std::vector<std::future<CommandResult>> history;
  for (int i = 0; i < 20; ++i) history.push_back(call_later("fetch_history"));
  ASSERT_TRUE(eventually([&] { return !service.requests("GET", "/api/messages").empty(); }));

  // Signing in as someone else ends alice's session: the requests it made are aborted, and the
  // calls waiting behind them start while bob is signed in.
  ASSERT_TRUE(call("login", R"({"username":"bob","password":"pw"})"));
  for (auto& h : history) {
    ASSERT_EQ(h.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(h.get());
  }
  for (const auto& r : service.requests("GET", "/api/messages")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + alice_token);
  }
}

}  // namespace
}  // namespace velmora::testing

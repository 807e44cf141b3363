// The live stream under racing commands: starts, stops, sign-outs and sign-ins from many threads
// must never leave a stream task that nothing reaches, nor one that runs for a session that is
// gone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app_fixture.h"
#include "core/settings/settings.h"
#include "service/test_service.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kWait = 10s;
constexpr auto kRetry = 20ms;

class StreamRaceTest : public AppTest {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.stream_ping = 0ms;
    // Replaced streams hold a service thread until it notices the peer left.
    options.threads = 64;
    svc = std::make_unique<TestService>(options);
    for (const char* name : {"alice", "bob"}) {
      ServiceUser user;
      user.username = name;
      user.password = "pw";
      svc->add_user(user);
    }
    app.stream_retry_delay = kRetry;
    // No timer outlives the test's own calls, so an idle runtime means every task ended.
    app.splash_timeout = 1ms;

    write_settings(signed_in_settings(svc->base_url(), svc->issue_token("alice"), "alice"));
    start();
  }

  static std::string credentials(const TestService& s, const std::string& user) {
    return Json{{"server", s.base_url()}, {"username", user}, {"password", "pw"}}.dump();
  }

  std::size_t stream_lines() {
    return shell.events("news:stream").size() + shell.events("news:event").size();
  }

  std::vector<RecordedRequest> stream_requests() { return svc->requests("GET", "/api/stream"); }

  std::unique_ptr<TestService> svc;
};

TEST_F(StreamRaceTest, RacingCommandsLeaveNoTaskAfterTheLastStop) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  const std::string alice = credentials(*svc, "alice");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The same mix, mostly starts, in another order on each thread. Answers depend on the
        // order and are not checked, only that every call answers.
        switch ((t * 7 + i) % 10) {
          case 0: (void)call("stop_stream"); break;
          case 1: (void)call("logout"); break;
          case 2: (void)call("login", alice); break;
          case 3: {
            ServiceMessage m;
            m.title = "racing";
            svc->publish(m);
            break;
          }
          default: (void)call("start_stream");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(stream_requests().empty()) << "no start ever reached the service";

  EXPECT_EQ(ok("stop_stream"), "null");
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  EXPECT_TRUE(eventually([&] { return svc->open_streams() == 0; }))
      << svc->open_streams() << " stream(s) still open";
  // A stream task that nothing can abort never ends: the runtime would not get idle.
  ASSERT_TRUE(runtime.wait_idle(kWait)) << "a task still runs after the last stop";

  // A connection the client opened and dropped before the stop can still sit in the service's
  // backlog and be logged later; wait until the log is quiet for longer than a retry pause, which a
  // task still reconnecting could not be.
  std::size_t requests = stream_requests().size();
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(10 * kRetry);
    const std::size_t now = stream_requests().size();
    return std::exchange(requests, now) == now;
  })) << "stream requests kept coming after the last stop";
  const std::size_t lines = stream_lines();
  ServiceMessage m;
  m.title = "after";
  svc->publish(m);
  std::this_thread::sleep_for(15 * kRetry);
  EXPECT_EQ(stream_lines(), lines);
  EXPECT_EQ(stream_requests().size(), requests);
  EXPECT_EQ(svc->open_streams(), 0u);
}

// A start that looks up where to resume is slow; the session may change meanwhile. The start
// then follows the session it finds once its task is stored.
struct SessionChangeCase {
  std::string name;
  std::optional<std::string> sign_in_as;  // during the look-up; none: sign out
  std::optional<std::string> error;       // the start's error answer; none: null
};

void PrintTo(const SessionChangeCase& c, std::ostream* os) { *os << c.name; }

class StreamSessionChangeTest : public StreamRaceTest,
                                public ::testing::WithParamInterface<SessionChangeCase> {};

TEST_P(StreamSessionChangeTest, StartFollowsTheSessionItFindsAtTheEnd) {
  const SessionChangeCase& c = GetParam();
  const std::string alice_token = state().settings.copy().token;
  Reply slow = Reply::json(200, Json::array());
  slow.delay = 400ms;
  svc->script("GET", "/api/messages", slow);

  auto started = std::async(std::launch::async, [&] { return call("start_stream"); });
  ASSERT_TRUE(eventually([&] { return !svc->requests("GET", "/api/messages").empty(); }));
  if (c.sign_in_as) {
    ok("login", credentials(*svc, *c.sign_in_as));
  } else {
    ok("logout");
  }
  const CommandResult answer = started.get();

  if (c.error) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), *c.error);
  } else {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "null");
  }
  if (c.sign_in_as) {
    ASSERT_TRUE(svc->wait_for_streams(1, kWait));
  } else {
    std::this_thread::sleep_for(15 * kRetry);
    EXPECT_TRUE(shell.events("news:stream").empty());
    EXPECT_FALSE(state().stream_task.lock()->has_value());
  }
  // Never a stream for the session that is gone; one for the new one.
  const Settings now = state().settings.copy();
  const auto requests = stream_requests();
  ASSERT_EQ(requests.size(), c.sign_in_as ? 1u : 0u);
  for (const auto& r : requests) {
    EXPECT_EQ(now.username, *c.sign_in_as);
    EXPECT_NE(now.token, alice_token);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + now.token);
  }
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamSessionChangeTest,
                         ::testing::Values(SessionChangeCase{"SignedOut", std::nullopt, "未登录"},
                                           SessionChangeCase{"SignedInAsAnother", "bob",
                                                             std::nullopt}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace velmora::testing

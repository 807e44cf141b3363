// Sign-out and sign-in never wait behind the network: the old session's requests still in
// flight are aborted (their callers get the client's abort answer), and the commands that touch
// only local state have workers of their own. Before, with 64 requests hanging on a silent
// service every worker was taken: logout and cache_info waited for the requests' time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "app_fixture.h"
#include "service/test_service.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHung = 64;

// Signed-in commands of the shared lane and the requests they send. At most 8 calls of one
// command run at once, and past each command's first call all of them together hold at most half
// of the 64 workers: eight commands hold as many as they may.
struct HungCommand {
  const char* name;
  const char* args;
  const char* method;
  const char* path;
};
constexpr HungCommand kHungCommands[] = {
    {"get_me", "{}", "GET", "/api/auth/me"},
    {"update_profile", R"({"displayName":"A"})", "PATCH", "/api/auth/me"},
    {"fetch_channels", "{}", "GET", "/api/channels"},
    {"fetch_history", "{}", "GET", "/api/messages"},
    {"library_ids", "{}", "GET", "/api/library/ids"},
    {"library_messages", R"({"kind":"saved"})", "GET", "/api/library"},
    {"add_library", R"({"messageId":1,"kind":"saved"})", "POST", "/api/library"},
    {"remove_library", R"({"kind":"saved","messageId":1})", "DELETE", "/api/library/saved/1"},
};
constexpr int kCallsPerCommand = kHung / static_cast<int>(std::size(kHungCommands));
constexpr int kRunning = static_cast<int>(std::size(kHungCommands)) + kHung / 2;

// Answers of calls made without waiting, collected as they come.
class Answers {
 public:
  Responder responder() {
    return Responder([this](CommandResult r) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    });
  }
  bool wait_for(std::size_t n, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::vector<CommandResult> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CommandResult> results_;
};

class SessionAbortTest : public AppTest {
 protected:
  SessionAbortTest() : svc(ServiceOptions{.threads = kHung + 16}) {}

  void SetUp() override {
    for (const char* name : {"alice", "bob"}) {
      ServiceUser u;
      u.username = name;
      u.password = "secret99";
      svc.add_user(u);
    }
    Settings s;
    s.server_url = svc.base_url();
    s.token = svc.issue_token("alice");
    alice_bearer = "Bearer " + s.token;
    s.username = "alice";
    s.cache_retention_days = 0;
    write_settings(s);
    // The splash timer would take a worker of the shared lane for its 12 s.
    app.splash_timeout = std::chrono::milliseconds(1);
    start();
    // The service takes the signed-in requests and never answers them while the test runs.
    Reply silent = Reply::json(200, {{"username", "alice"}});
    silent.delay = 30s;
    silent.once = false;
    for (const HungCommand& c : kHungCommands) svc.script(c.method, c.path, silent);
  }

  void TearDown() override {
    svc.stop();
    AppTest::TearDown();
  }

  // kHung signed-in calls: kRunning of them waiting on the service when this returns, and the
  // rest waiting for a worker.
  void hang_requests() {
    for (const HungCommand& command : kHungCommands) {
      for (int i = 0; i < kCallsPerCommand; ++i) {
        CommandCall c;
        c.name = command.name;
        c.args = command.args;
        c.respond = hung.responder();
        handle_page_call(app, std::move(c));
      }
    }
    ASSERT_TRUE(svc.wait_for_requests(kRunning, 10s));
    EXPECT_EQ(hung.count(), 0u);
  }

  // A call's answer and how long it took.
  std::pair<CommandResult, Clock::duration> timed(const std::string& name,
                                                  const std::string& args = "{}") {
    const auto t0 = Clock::now();
    CommandResult r = call(name, args);
    return {std::move(r), Clock::now() - t0};
  }

  void expect_all_aborted() {
    ASSERT_TRUE(hung.wait_for(kHung, 5s)) << hung.count() << " of " << kHung << " answered";
    // The client's abort answer, naming each request's own URL; the calls still waiting for a
    // worker belonged to the session that ended, and never ran.
    const std::string abort_text = "error sending request for url (" + svc.base_url() + "/api/";
    int aborted = 0;
    for (const CommandResult& r : hung.results()) {
      ASSERT_FALSE(r) << r->text;
      if (r.error().starts_with(abort_text) && r.error().ends_with(")")) {
        ++aborted;
      } else {
        EXPECT_EQ(r.error(), "未登录");
      }
    }
    EXPECT_EQ(aborted, kRunning);
    const auto requests = svc.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const auto& r) {
                              return r.header("Authorization") == alice_bearer;
                            }),
              kRunning);
  }

  TestService svc;
  Answers hung;
  std::string alice_bearer;
};

// Logout answers after its own write of settings.json. Waiting behind the hung requests would
// take their whole 30 s; the bound is one second beyond what a settings write takes here right
// now, so a machine busy with other tests does not fail it (the benchmark measures the time).
TEST_F(SessionAbortTest, LogoutAnswersAtOnceAndAbortsTheSessionsRequests) {
  hang_requests();
  const auto w0 = Clock::now();
  ASSERT_TRUE(save_settings(home.root() / "write-probe.json", state().settings.copy()));
  const auto disk = Clock::now() - w0;
  const auto [r, took] = timed("logout");
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(took, 1s + 2 * disk) << std::chrono::duration<double, std::milli>(took).count()
                                 << " ms, a settings write "
                                 << std::chrono::duration<double, std::milli>(disk).count()
                                 << " ms";
  expect_all_aborted();
  EXPECT_TRUE(state().service_requests.lock()->empty());
}

TEST_F(SessionAbortTest, LocalCommandsDoNotQueueBehindHungRequests) {
  hang_requests();
  for (const char* name : {"cache_info", "local_history", "messages_by_ids"}) {
    const auto [r, took] = timed(name,
                                 name == std::string("messages_by_ids") ? R"({"ids":[1]})" : "{}");
    EXPECT_TRUE(r) << name << ": " << r.error();
    EXPECT_LT(took, 1s) << name;
  }
  EXPECT_EQ(hung.count(), 0u);
}

TEST_F(SessionAbortTest, SigningInAsSomeoneElseAbortsTheOldSessionsRequests) {
  hang_requests();
  const auto [r, took] = timed("login", R"({"username":"bob","password":"secret99"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(took, 2s);
  expect_all_aborted();
  // The new session's requests run as usual.
  svc.clear_scripts();
  EXPECT_TRUE(call("get_me")) << "bob's profile";
}

}  // namespace
}  // namespace velmora::testing

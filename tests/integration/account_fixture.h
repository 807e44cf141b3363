#pragma once

// The account commands' fixture: a signed-out or signed-in application against the test service.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "app_fixture.h"
#include "core/settings/settings.h"
#include "service/test_service.h"

namespace velmora::testing {

// get_session's answer, members in their order.
inline std::string session_text(const std::string& server, bool logged_in,
                                const std::string& username,
                                const std::optional<std::string>& display_name,
                                const std::optional<std::string>& avatar_url,
                                const std::string& role) {
  using Json = nlohmann::ordered_json;
  Json j;
  j["server_url"] = server;
  j["logged_in"] = logged_in;
  j["username"] = username;
  j["display_name"] = display_name ? Json(*display_name) : Json(nullptr);
  j["avatar_url"] = avatar_url ? Json(*avatar_url) : Json(nullptr);
  j["role"] = role;
  return j.dump();
}

class AccountCommandsTest : public AppTest {
 protected:
  void add_alice() {
    ServiceUser u;
    u.username = "alice";
    u.password = "secret99";
    u.display_name = "爱丽丝";
    u.avatar_url = "/avatars/a.png";
    u.role = "member";
    svc.add_user(u);
  }

  // settings.json before set-up, pointed at the service; signed in when a token is given.
  void store_settings(const std::string& server, const std::string& stored_token,
                      const std::string& username) {
    Settings s = signed_in_settings(server, stored_token, username);
    if (!stored_token.empty()) {
      s.display_name = "Old";
      s.avatar_url = "/old.png";
      s.role = "old";
    }
    s.theme = "ocean";
    s.channel_order = {3, 1};
    s.cache_retention_days = 0;
    write_settings(s);
  }

  void start_signed_out() {
    store_settings(svc.base_url(), "", "");
    start();
  }

  // Signed in as alice with a token the service knows.
  void start_signed_in() {
    add_alice();
    token = svc.issue_token("alice");
    store_settings(svc.base_url(), token, "alice");
    start();
  }

  std::string settings_text() { return read_file(home.settings_path()); }
  std::string session() { return ok("get_session"); }

  // A stream task that runs until it is aborted, in the stream slot.
  TaskHandle fake_stream() {
    TaskHandle h = runtime.spawn([](TaskContext& t) { t.sleep_for(std::chrono::hours(1)); });
    state().stream_task.lock()->emplace(h);
    return h;
  }

  MessageDb* open_db() { return state().db.lock()->get(); }

  // The one request the last command sent.
  RecordedRequest only_request() {
    const auto log = svc.requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? RecordedRequest{} : log.back();
  }

  TestService svc;
  std::string token;
};

}  // namespace velmora::testing

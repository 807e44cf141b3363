// The test service itself, checked with a plain HTTP client: if it misbehaves, every client test
// built on it tests the wrong thing.

#include "service/test_service.h"
#include "service/service_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/answers.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceUser u;
    u.username = "alice";
    u.password = "secret99";
    u.display_name = "爱丽丝";
    service.add_user(u);
    // The token comes straight from the store, so signed-in requests need no login round trip.
    // Revoking alice's tokens invalidates it.
    token = service.issue_token("alice");
    // Id 0 lets the store choose. markets keeps the chosen id, so queries build channel_id from it
    // instead of assuming 1.
    markets = service.add_channel({0, "市场", 1});
    // ids 1..5: 1, 2 and 4 in the market channel, 3 and 5 without a channel.
    for (int i = 1; i <= 5; ++i) {
      ServiceMessage m;
      // Explicit ids 1 to 5 leave 6 as the store's next free id. The stream and command tests
      // expect exactly that id from publish.
      m.id = i;
      // The mixed case in message 2's title lets the q=rate+cut case check that search ignores
      // case.
      m.title = i == 2 ? "Rate CUT ahead" : "消息 " + std::to_string(i);
      // Bodies keep their markdown asterisks and differ only in the number, so a search that
      // includes the number picks out one message.
      m.body = "正文 **" + std::to_string(i) + "**";
      if (i != 3 && i != 5) m.channel_id = markets;
      service.add_message(m);
    }
  }

  httplib::Client client() {
    httplib::Client c(service.base_url());
    // The five-second read timeout turns a service that never answers into a failed request
    // instead of a hung test.
    c.set_read_timeout(5, 0);
    c.set_url_encode(false);  // targets go out exactly as the tests write them
    return c;
  }

  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

  TestService service;
  std::string token;
  std::int64_t markets = 0;
};

// The cases tell a body that cannot be parsed (400) from a valid body missing a field (422) and
// from wrong credentials (401).
TEST_F(TestServiceTest, LoginChecksCredentials) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"good", R"({"password":"secret99","username":"alice"})", 200},
      {"wrong password", R"({"password":"secret98","username":"alice"})", 401},
      {"unknown user", R"({"password":"secret99","username":"bob"})", 401},
      {"not json", "username=alice", 400},
      {"password missing", R"({"username":"alice"})", 422},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Post("/api/auth/login", tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    // Every answer, error or not, must be JSON; a body that is not JSON throws here and fails the
    // case.
    json body = json::parse(res->body);
    if (tc.status != 200) {
      EXPECT_TRUE(body.at("detail").is_string());
      continue;
    }
    EXPECT_EQ(body.at("username"), "alice");
    EXPECT_EQ(body.at("display_name"), "爱丽丝");
    EXPECT_EQ(body.at("token_type"), "bearer");
    EXPECT_TRUE(body.at("avatar_url").is_null());
    // The token it hands out opens the signed-in endpoints.
    auto me = c.Get("/api/auth/me",
                    {{"Authorization", "Bearer " + body.at("access_token").get<std::string>()}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
  }
}

TEST_F(TestServiceTest, SignedInEndpointsNeedAValidBearerToken) {
  struct Case {
    const char* name;
    std::string authorization;  // empty: no header
    int status;
  };
  // "other scheme" sends the valid token under Basic, so its 401 shows that the scheme is checked,
  // not only the token.
  const std::vector<Case> cases = {
      {"no header", "", 401},
      {"unknown token", "Bearer nope", 401},
      {"other scheme", "Basic " + token, 401},
      {"valid", "Bearer " + token, 200},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h;
    if (!tc.authorization.empty()) h.emplace("Authorization", tc.authorization);
    auto res = c.Get("/api/auth/me", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    json body = json::parse(res->body);
    if (tc.status == 401) {
      EXPECT_TRUE(body.at("detail").is_string());
    } else {
      // 13 is the full member count of the profile, so adding or dropping a profile member fails
      // here.
      EXPECT_EQ(body.size(), 13u);
      EXPECT_EQ(body.at("username"), "alice");
      EXPECT_EQ(body.at("has_password"), true);
      EXPECT_TRUE(body.at("phone").is_null());
    }
  }
  service.revoke_tokens("alice");
  auto res = c.Get("/api/auth/me", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

// With the seed, limit=50 returns all five ids, newest first. before_id is exclusive: before_id=4
// gives 3, 2 and 1. channel_id=0 selects messages with no channel (3 and 5). Filters intersect, so
// before_id=4 with channel_id=0 leaves only 3. The "+" in a query decodes to a space.
TEST_F(TestServiceTest, HistoryAppliesQueryPairsNewestFirst) {
  struct Case {
    std::string query;
    int status;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"limit=50", 200, {5, 4, 3, 2, 1}},
      {"limit=2", 200, {5, 4}},
      {"limit=0", 200, {}},
      {"limit=50&before_id=4", 200, {3, 2, 1}},
      {"limit=50&channel_id=" + std::to_string(markets), 200, {4, 2, 1}},
      {"limit=50&channel_id=0", 200, {5, 3}},
      {"limit=50&before_id=4&channel_id=0", 200, {3}},
      {"limit=50&q=rate+cut", 200, {2}},
      {"limit=50&q=%E6%AD%A3%E6%96%87+**3", 200, {3}},
      {"limit=-1", 422, {}},
      {"limit=50&before_id=x", 422, {}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = c.Get("/api/messages?" + tc.query, bearer());
    ASSERT_TRUE(res);
    // ASSERT stops the case before ids_in, which would throw on a body that is not an array.
    ASSERT_EQ(res->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(ids_in(res->body), tc.ids);
    }
  }
  // A recalled message leaves the history.
  service.recall_message(4);
  // Message 4 was recalled just above, so the same query now skips it.
  auto res = c.Get("/api/messages?limit=50", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(ids_in(res->body), (std::vector<std::int64_t>{5, 3, 2, 1}));
}

TEST_F(TestServiceTest, ScriptsComeBeforeTheStoreAndEveryRequestIsLogged) {
  Reply html;
  html.status = 502;
  html.body = "<html>bad gateway</html>";
  html.headers = {{"Content-Type", "text/html"}};
  // Scripts are once-only by default, so this one answers a single request and the store answers
  // the next.
  service.script("GET", "/api/channels", html);
  service.script("POST", "/api/library", Reply::detail(400, "不支持的文库类型"));
  auto c = client();

  auto first = c.Get("/api/channels", bearer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 502);
  EXPECT_EQ(first->body, "<html>bad gateway</html>");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html");
  // Consumed: the store answers the next one.
  auto second = c.Get("/api/channels", bearer());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(json::parse(second->body).at(0).at("name"), "市场");

  // This request carries no token, yet the script answers it, because scripts come before the
  // store and its sign-in check.
  auto posted = c.Post("/api/library", R"({"kind":"saved","message_id":2})", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 400);
  EXPECT_EQ(json::parse(posted->body).at("detail"), "不支持的文库类型");

  // Waits for three log entries instead of reading at once, in case an entry is written after its
  // answer.
  ASSERT_TRUE(service.wait_for_requests(3, 1s));
  auto log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  // Header lookup ignores case, so a lowercase name finds the Authorization header.
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].path, "/api/library");
  EXPECT_EQ(log[2].body, R"({"kind":"saved","message_id":2})");
  EXPECT_EQ(log[2].header("Content-Type"), "application/json");
  // cpp-httplib's server adds REMOTE_ADDR to incoming request headers; this checks that the log
  // keeps only what the client sent.
  EXPECT_FALSE(log[2].has_header("REMOTE_ADDR"));
  // The scripted answer did not reach the store.
  EXPECT_TRUE(service.library("alice", "saved").empty());

  // Clearing the log makes the next request entry 0.
  service.clear_requests();
  // With URL encoding off, "%20" goes out as written. target and query keep it raw, while param
  // decodes it to a space.
  auto q = c.Get("/api/library?kind=saved%20x", bearer());
  ASSERT_TRUE(q);
  ASSERT_TRUE(service.wait_for_requests(1, 1s));
  EXPECT_EQ(service.requests().at(0).target, "/api/library?kind=saved%20x");
  EXPECT_EQ(service.requests().at(0).query, "kind=saved%20x");
  EXPECT_EQ(service.requests().at(0).param("kind"), "saved x");
}

TEST_F(TestServiceTest, ScriptedFailuresReachTheClientAsTransportErrors) {
  Reply truncated;
  truncated.body = R"([{"id":1},{"id":2}])";
  truncated.mode = ReplyMode::truncate;
  // The head announces all 19 body bytes, but only the first 5 are sent before the close; httplib
  // treats the short body as a transport error.
  truncated.truncate_at = 5;
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"closed", Reply::dropped(ReplyMode::close)},
      {"reset", Reply::dropped(ReplyMode::reset)},
      {"truncated", truncated},
  };
  // Each case scripts a fresh once-only failure. keep_alive is off, so the following request opens
  // a new connection.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    service.script("GET", "/api/channels", tc.reply);
    auto c = client();
    auto res = c.Get("/api/channels", bearer());
    EXPECT_FALSE(res);
    // The service keeps serving afterwards.
    auto next = c.Get("/api/channels", bearer());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }

  // A delayed, reusable script answers every match after its delay, also matching a query.
  Reply slow;
  slow.body = "[]";
  slow.delay = 150ms;
  slow.once = false;
  // A "?" in the path makes the script match the raw target. once=false lets it answer both loop
  // passes.
  service.script("GET", "/api/library?kind=later", slow);
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto res = c.Get("/api/library?kind=later", bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "[]");
    // The delay is applied before answering, so it is a lower bound on the elapsed time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
}

TEST_F(TestServiceTest, AvatarUploadKeepsTheRawMultipartBody) {
  auto c = client();
  // The bytes include a NUL, so the string is built with an explicit length of 6; built from the
  // literal alone, it would stop at the NUL.
  httplib::MultipartFormDataItems items = {
      {"file", std::string("\x89PNG\0\1", 6), "me.png", "image/png"}};
  auto res = c.Post("/api/avatars", bearer(), items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json profile = json::parse(res->body);
  const auto uploads = service.avatar_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "me.png");
  EXPECT_EQ(uploads[0].bytes, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(profile.at("avatar_url"), uploads[0].url);
  const auto logged = service.requests("POST", "/api/avatars");
  ASSERT_EQ(logged.size(), 1u);
  // rfind at position 0 is a prefix test: the Content-Type must begin with the multipart boundary
  // form.
  EXPECT_EQ(logged[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(logged[0].body.find("name=\"file\""), std::string::npos);
  // The stored picture is served where the profile points.
  auto pic = c.Get(uploads[0].url);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->body, uploads[0].bytes);
}

// Reads a stream on its own thread until told to stop or the body ends.
class StreamReader {
 public:
  // thread_ is declared last, so the mutex, the buffer and the flags are all constructed before
  // the thread starts using them.
  StreamReader(const std::string& base, const std::string& target, const httplib::Headers& headers)
      : thread_([this, base, target, headers] {
          httplib::Client c(base);
          c.set_read_timeout(10, 0);
          // Returning false cancels the read. Setting quit_ only takes effect when the next chunk
          // arrives, so a silent stream ends at the read timeout or when the service stops.
          auto res = c.Get(target, headers, [this](const char* data, size_t n) {
            std::lock_guard lock(mutex_);
            bytes_.append(data, n);
            return !quit_;
          });
          // status_ stays 0 when the request fails at the transport level.
          if (res) status_ = res->status;
          // ended_ is set after status_, so once wait_ended succeeds, status() holds the final
          // value.
          ended_ = true;
        }) {}
  // The destructor blocks until the Get returns; see the note on the receiver above.
  ~StreamReader() {
    quit_ = true;
    thread_.join();
  }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    return eventually([&] { return bytes().find(needle) != std::string::npos; }, timeout);
  }
  bool wait_ended(std::chrono::milliseconds timeout) {
    return eventually([this] { return ended_.load(); }, timeout);
  }
  int status() const { return status_; }

 private:
  std::mutex mutex_;
  std::string bytes_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{0};
  std::thread thread_;
};

TEST_F(TestServiceTest, StreamSendsTheBacklogThenLiveEvents) {
  // last_id=3 asks for the backlog after id 3, so ids 4 and 5 arrive and 3 does not.
  StreamReader reader(service.base_url(), "/api/stream?last_id=3", bearer());
  ASSERT_TRUE(service.wait_for_streams(1, 2s));
  ASSERT_TRUE(reader.wait_for("id: 5\n", 2s));
  const std::string backlog = reader.bytes();
  EXPECT_EQ(backlog.find("id: 3\n"), std::string::npos);
  EXPECT_LT(backlog.find("id: 4\n"), backlog.find("id: 5\n"));
  EXPECT_NE(backlog.find("event: message\nid: 4\ndata: {\"id\":4,\"title\":"), std::string::npos);

  ServiceMessage m;
  m.title = "新消息";
  m.level = "urgent";
  // With no id given, the store picks the next free id, which is 6 after the seed.
  const auto id = service.publish(m);
  EXPECT_EQ(id, 6);
  ASSERT_TRUE(reader.wait_for("id: 6\n", 2s));
  // changes is a plain nlohmann::json, whose object members sort by key, so "link" comes before
  // "title" in the update event.
  service.update_message(6, {{"title", "改过的标题"}, {"link", nullptr}});
  service.recall_message(5);
  ASSERT_TRUE(reader.wait_for("event: recall", 2s));
  const std::string all = reader.bytes();
  EXPECT_NE(all.find("data: {\"type\":\"update\",\"id\":6,\"link\":null,\"title\":\"改过的标题\"}"
                     "\n\n"),
            std::string::npos);
  EXPECT_NE(all.find("data: {\"type\":\"recall\",\"id\":5}\n\n"), std::string::npos);
  EXPECT_EQ(service.message(6)->title, "改过的标题");

  // Stopping the service ends an open stream promptly.
  const auto start = std::chrono::steady_clock::now();
  // stop() must end the open stream, which holds a server thread, before it can join its threads.
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(reader.wait_ended(2s));
  // The stream's head was already sent, so the reader sees status 200 even though the stream was
  // cut short.
  EXPECT_EQ(reader.status(), 200);
}

TEST_F(TestServiceTest, StreamWithoutTokenIsRefused) {
  auto c = client();
  auto res = c.Get("/api/stream?last_id=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(service.open_streams(), 0u);
}

// The chunks join into exactly the expected text. The 50ms pause sits between the two halves of
// one event, and the close end lets the reader finish.
TEST_F(TestServiceTest, ScriptedStreamSendsChunksAsGiven) {
  StreamScript script;
  script.chunks = {{"data: {\"id\":", 0ms}, {"9}\n\n", 50ms}, {": x\n\n", 0ms}};
  service.script_stream(script);
  // No token is needed, because the scripted stream answers before the store's sign-in check.
  StreamReader reader(service.base_url(), "/api/stream?last_id=0", {});
  ASSERT_TRUE(reader.wait_ended(2s));
  EXPECT_EQ(reader.status(), 200);
  EXPECT_EQ(reader.bytes(), "data: {\"id\":9}\n\n: x\n\n");
  // Consumed: the next stream is the store's, which wants a token.
  auto c = client();
  auto res = c.Get("/api/stream?last_id=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(TestServiceTest, StreamCountDropsWhenTheClientLeaves) {
  StreamScript silent;
  silent.chunks = {{": hello\n\n", 0ms}};
  silent.end = StreamEnd::hold;
  service.script_stream(silent);
  // A raw socket makes the client's departure a plain close, with nothing from httplib in between.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(service.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /api/stream?last_id=0 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The hold end keeps this stream open after its one chunk, so only the close below can end it.
  ASSERT_TRUE(service.wait_for_streams(1, 2s));
  ::close(fd);
  (void)eventually([&] { return service.open_streams() == 0; }, 2s);
  EXPECT_EQ(service.open_streams(), 0u);
}

// The standalone service's standard-input commands, by which desktop tests publish on demand.
TEST_F(TestServiceTest, StandaloneCommandsPublishUpdateAndRecall) {
  // samples counts the sample messages used: a bare publish takes the next one.
  std::size_t samples = 0;
  EXPECT_EQ(run_service_command(service, "publish", samples), "ok published 6");
  EXPECT_EQ(samples, 1u);
  // JSON members override the sample's: a null channel_id leaves the message without a channel,
  // and an unset body keeps the sample's.
  EXPECT_EQ(run_service_command(
                service, R"(publish {"title":"T","channel_id":null,"level":"urgent"})", samples),
            "ok published 7");
  auto m = service.message(7);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "T");
  EXPECT_FALSE(m->channel_id);
  EXPECT_EQ(m->level, "urgent");
  EXPECT_FALSE(m->body.empty());  // the sample's body
  // The command tolerates surrounding spaces.
  EXPECT_EQ(run_service_command(service, R"(  update 7 {"title":"U"} )", samples), "ok updated 7");
  EXPECT_EQ(service.message(7)->title, "U");
  EXPECT_EQ(run_service_command(service, "recall 7", samples), "ok recalled 7");
  EXPECT_TRUE(service.message(7)->is_recalled);

  const std::pair<const char*, const char*> refused[] = {
      {R"(publish {"nope":1})", "error unknown member nope"},
      {R"(publish {"channel_id":"3"})", "error wrong type for channel_id"},
      {R"(publish {"images":["a",2]})", "error wrong type for images"},
      {"publish [1]", "error not a JSON object: [1]"},
      {"update x {}", "error no message id"},
      {"update 99 {}", "error no message 99"},
      {"update 7 nope", "error not a JSON object: nope"},
      {"recall 99", "error no message 99"},
      {"shout", "error unknown command shout"},
  };
  for (const auto& [line, answer] : refused) {
    EXPECT_EQ(run_service_command(service, line, samples), answer) << line;
  }
  // None of the refused commands stored anything, so only messages 1 to 7 exist.
  EXPECT_EQ(service.messages().size(), 7u);
}

}  // namespace
}  // namespace velmora::testing

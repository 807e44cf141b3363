// The channel, history and library commands against the test service: the real dispatcher,
// set-up, HTTP client and message cache.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "app_fixture.h"
#include "core/settings/settings.h"
#include "service/test_service.h"
#include "support/answers.h"

namespace velmora {
// Readable failure messages for answers compared whole.
void PrintTo(const CommandResult& r, std::ostream* os) {
  *os << (r ? "answer " + r->text : "error \"" + r.error() + "\"");
}
}  // namespace velmora

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The exact error text a command answers when a reply body does not decode as expected; the tests
// compare whole answers against it, so it must match the client's wording character for character.
constexpr const char* kDecodeError = "error decoding response body";

// Each test gets its own test service and app home; the service knows two accounts, and the
// helpers below write settings.json before start() so the app begins signed in or out.
class FeedCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    // The passwords follow the "pw-" + name pattern, so alice's is "pw-alice"; the late-answer
    // tests sign in with exactly these pairs.
    for (const char* name : {"alice", "bob"}) {
      ServiceUser u;
      u.username = name;
      u.password = std::string("pw-") + name;
      service.add_user(u);
    }
  }

  // settings.json as a sign-in leaves it; an empty user name leaves the session signed out.
  void write_session(const std::string& username) {
    // An empty name writes an empty token without asking the service; any other name gets a token
    // the service itself issued, so the requests that follow pass its checks.
    const std::string token = username.empty() ? "" : service.issue_token(username);
    write_settings(signed_in_settings(service.base_url(), token, username));
  }

  void start_as_alice() {
    write_session("alice");
    start();
    // Clearing after start() keeps any requests made while the app starts out of the log, so
    // only_request counts just what the test's own call sent.
    service.clear_requests();
  }

  // The one request that reached the service since the log was last cleared.
  RecordedRequest only_request() {
    const auto log = service.requests();
    // EXPECT rather than ASSERT lets the test go on; with an empty log a default request comes
    // back, so the caller's comparisons fail instead of reading past the end.
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? RecordedRequest{} : log.back();
  }

  // The ids cached for the signed-in user; fails the test when no cache is open.
  std::vector<std::int64_t> cached_ids() {
    // The cache slot stays locked while it is read; an absent cache fails the test and yields no
    // ids.
    auto slot = state().db.lock();
    EXPECT_NE(slot->get(), nullptr);
    if (!*slot) return {};
    // Neither a channel nor a before filter is given, and the limit is 1000. The tests expect
    // ascending ids here: an answer of [3,2] reads back as {2,3}.
    auto list = query_local_history(**slot, std::nullopt, std::nullopt, 1000);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::int64_t> ids;
    if (list) {
      for (const Message& m : *list) ids.push_back(m.id);
    }
    return ids;
  }

  TestService service;
};

using Ids = std::vector<std::int64_t>;

TEST_F(FeedCommandsTest, SignedOutCallsAnswerNotSignedInAndSendNothing) {
  // An empty name writes a signed-out session, so every command below must be refused before any
  // request goes out.
  write_session("");
  start();
  service.clear_requests();
  // The arguments are valid, so the answer "未登录" can only come from the missing session.
  const std::pair<const char*, const char*> calls[] = {
      {"fetch_channels", "{}"},
      {"fetch_history", "{}"},
      {"library_ids", "{}"},
      {"library_messages", R"({"kind":"saved"})"},
      {"add_library", R"({"messageId":1,"kind":"saved"})"},
      {"remove_library", R"({"kind":"saved","messageId":1})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "未登录") << name;
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(FeedCommandsTest, MalformedArgumentsAreRefusedBeforeAnyRequest) {
  start_as_alice();
  // Each case has one member of the wrong type or missing: a negative or fractional limit, a
  // string channel, a numeric q, no kind, a fractional messageId, or a null kind.
  const std::pair<const char*, const char*> calls[] = {
      {"fetch_history", R"({"limit":-1})"},
      {"fetch_history", R"({"limit":1.5})"},
      {"fetch_history", R"({"channel":"3"})"},
      {"fetch_history", R"({"q":5})"},
      {"library_messages", "{}"},
      {"add_library", R"({"messageId":5.5,"kind":"saved"})"},
      {"add_library", R"({"messageId":5})"},
      {"remove_library", R"({"kind":null,"messageId":5})"},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_NE(err(name, args).find("invalid args"), std::string::npos) << name << " " << args;
  }
  // An empty log shows that the arguments are checked before any request is sent.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(FeedCommandsTest, ChannelsComeInTheServiceOrderWithTheBearerToken) {
  // Markets is added first, with sort order 2, and tech second, with 1. The answer still lists
  // tech first, so it follows the service's order, not the order the channels were added.
  const std::int64_t markets = service.add_channel({0, "市场", 2});
  const std::int64_t tech = service.add_channel({0, "科技", 1});
  ServiceMessage m;
  m.channel_id = markets;
  // This one message in markets is what makes its message_count 1 while tech's stays 0.
  service.add_message(m);
  start_as_alice();

  EXPECT_EQ(ok("fetch_channels"), R"([{"id":)" + std::to_string(tech) +
                                      R"(,"name":"科技","sort_order":1,"message_count":0},)" +
                                      R"({"id":)" + std::to_string(markets) +
                                      R"(,"name":"市场","sort_order":2,"message_count":1}])");
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/channels");
  // The header must carry the token stored in settings.json after the "Bearer " prefix; a GET
  // sends no body.
  EXPECT_EQ(r.header("Authorization"), "Bearer " + load_settings(home.settings_path()).token);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(FeedCommandsTest, ChannelAnswersAreReadStrictly) {
  start_as_alice();
  struct Case {
    const char* body;
    std::optional<std::string> answer;  // none: the decoding error
  };
  // Unknown members, even nested ones, are ignored, and missing ones take defaults: an empty name,
  // a sort_order of 0 and a message_count of 0. A missing id, a null name, a string sort_order and
  // data after the array each fail the whole answer.
  const Case cases[] = {
      {R"( [{"id":4,"extra":{"x":[null]}}] )",
       R"([{"id":4,"name":"","sort_order":0,"message_count":0}])"},
      {"[]", "[]"},
      {R"([{"name":"无编号"}])", std::nullopt},
      {R"([{"id":1,"name":null}])", std::nullopt},
      {R"([{"id":1,"sort_order":"1"}])", std::nullopt},
      {R"([{"id":1}] [])", std::nullopt},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.body = c.body;
    service.script("GET", "/api/channels", reply);
    const auto r = call("fetch_channels");
    if (c.answer) {
      EXPECT_EQ(r, CommandResult(JsonText{*c.answer})) << c.body;
    } else {
      EXPECT_EQ(r, CommandResult(std::unexpected(std::string(kDecodeError)))) << c.body;
    }
  }
}

TEST_F(FeedCommandsTest, HistoryQueryPairsComeInOrderAndFormEncoded) {
  start_as_alice();
  struct Case {
    const char* args;
    const char* query;
  };
  // The pairs always go out in this order: limit, before_id, channel_id, q. Limit defaults to 50,
  // and 0 and 500 pass through unchanged.
  const Case cases[] = {
      {"{}", "limit=50"},
      {R"({"limit":0})", "limit=0"},
      {R"({"limit":500})", "limit=500"},
      {R"({"channel":3,"before":1200,"q":" rate cut "})",
       "limit=50&before_id=1200&channel_id=3&q=rate+cut"},
      {R"({"q":"","channel":null,"before":null,"limit":null})", "limit=50"},
      {R"({"q":" \u3000\t "})", "limit=50"},
      {R"({"q":"&=?"})", "limit=50&q=%26%3D%3F"},
      {R"({"q":" a  b "})", "limit=50&q=a++b"},
      {R"({"q":"利率*-._~+"})", "limit=50&q=%E5%88%A9%E7%8E%87*-._%7E%2B"},
      {R"({"channel":0})", "limit=50&channel_id=0"},
      {R"({"before":0,"limit":7})", "limit=7&before_id=0"},
      {R"({"q":"x","before":-7})", "limit=50&before_id=-7&q=x"},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    EXPECT_EQ(ok("fetch_history", c.args), "[]") << c.args;
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/messages");
    EXPECT_EQ(r.query, c.query) << c.args;
  }
}

TEST_F(FeedCommandsTest, HistoryIsAnsweredAsSentAndCached) {
  for (int id : {1, 2, 3}) {
    ServiceMessage m;
    m.id = id;
    m.title = "消息 " + std::to_string(id);
    service.add_message(m);
  }
  start_as_alice();

  // The answer keeps the service's newest-first order, 3 then 2, while the cache reads them back
  // ascending.
  EXPECT_EQ(ids_in(ok("fetch_history", R"({"limit":2})")), (Ids{3, 2}));
  EXPECT_EQ(cached_ids(), (Ids{2, 3}));
  {
    auto slot = state().db.lock();
    auto cached = load_cached_message(**slot, 3);
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->title, "消息 3");
  }

  // Members the service leaves out reach the page with their defaults, and the row is stored.
  Reply sparse;
  // Only an id is present; the expected answer shows each default: nulls for link, channel_id,
  // cover and audio, "normal" for level, an empty images list and is_recalled false.
  sparse.body = R"([{"id":9}])";
  service.script("GET", "/api/messages", sparse);
  EXPECT_EQ(ok("fetch_history"),
            R"([{"id":9,"title":"","body":"","link":null,"channel_id":null,"level":"normal",)"
            R"("type":"","images":[],"cover":null,"audio":null,"is_recalled":false,)"
            R"("created_at":""}])");
  // Rows 2 and 3 lie below the new page's only id, 9, so storing it removes neither of them.
  EXPECT_EQ(cached_ids(), (Ids{2, 3, 9}));
}

TEST_F(FeedCommandsTest, FailedHistoryAnswersStoreNothing) {
  start_as_alice();
  struct Case {
    Reply reply;
    std::string error;
  };
  const auto body = [](int status, const char* text) {
    Reply r;
    r.status = status;
    r.body = text;
    return r;
  };
  // A single bad element fails the whole page, so id 1 in the first case is not stored either. A
  // duplicate key and an object where an array belongs fail too. A 401 always gives the text
  // asking the user to sign in again, and a 400 answers its detail as sent.
  const Case cases[] = {
      {body(200, R"([{"id":1,"title":"a"},{"title":"无编号"}])"), kDecodeError},
      {body(200, R"([{"id":1,"id":2}])"), kDecodeError},
      {body(200, R"({"id":1})"), kDecodeError},
      {body(401, R"([{"id":1}])"), "登录状态已失效，请重新登录"},
      {body(400, R"({"detail":"搜索词过长"})"), "搜索词过长"},
  };
  for (const auto& c : cases) {
    service.script("GET", "/api/messages", c.reply);
    EXPECT_EQ(err("fetch_history"), c.error) << c.reply.body;
    EXPECT_EQ(cached_ids(), Ids{}) << c.reply.body;
  }
}

TEST_F(FeedCommandsTest, UnsuccessfulStatusesGiveTheServiceErrorTexts) {
  start_as_alice();
  struct Command {
    const char* name;
    const char* args;
    const char* method;
    const char* path;
  };
  const Command commands[] = {
      {"fetch_channels", "{}", "GET", "/api/channels"},
      {"fetch_history", "{}", "GET", "/api/messages"},
      {"library_ids", "{}", "GET", "/api/library/ids"},
      {"library_messages", R"({"kind":"saved"})", "GET", "/api/library"},
      {"add_library", R"({"messageId":1,"kind":"saved"})", "POST", "/api/library"},
      {"remove_library", R"({"kind":"saved","messageId":1})", "DELETE", "/api/library/saved/1"},
  };
  Reply html;
  html.status = 502;
  html.body = "<html>bad gateway</html>";
  html.headers = {{"Content-Type", "text/html"}};
  // Every command maps statuses the same way: a 401 gives the fixed sign-in-again text whatever
  // its detail says, other statuses answer their detail as given, even when it is empty, and a
  // body without a detail gives the generic text with the status.
  const std::pair<Reply, std::string> replies[] = {
      {Reply::detail(401, "令牌无效"), "登录状态已失效，请重新登录"},
      {Reply::detail(400, "不支持的文库类型"), "不支持的文库类型"},
      {Reply::detail(403, ""), ""},
      {html, "请求失败（HTTP 502）"},
  };
  for (const auto& c : commands) {
    for (const auto& [reply, text] : replies) {
      service.script(c.method, c.path, reply);
      EXPECT_EQ(err(c.name, c.args), text) << c.name << " " << reply.status;
    }
  }
  // The 401s touched nothing: the session is still there.
  EXPECT_FALSE(load_settings(home.settings_path()).token.empty());
}

TEST_F(FeedCommandsTest, UnreachableServiceGivesTheClientErrorWithTheUrl) {
  start_as_alice();
  const std::string base = service.base_url();
  service.stop();
  // The error carries the full URL, including the default limit=50 and q encoded as a+b, and for
  // removal the kind and id in the path.
  EXPECT_EQ(err("fetch_history", R"({"q":"a b"})"),
            "error sending request for url (" + base + "/api/messages?limit=50&q=a+b)");
  EXPECT_EQ(err("remove_library", R"({"kind":"later","messageId":7})"),
            "error sending request for url (" + base + "/api/library/later/7)");
}

TEST_F(FeedCommandsTest, LibraryIdsAreReadStrictly) {
  service.set_library("alice", "saved", {3, 1});
  start_as_alice();
  EXPECT_EQ(ok("library_ids"), R"({"saved":[3,1],"later":[]})");
  EXPECT_EQ(only_request().target, "/api/library/ids");

  struct Case {
    const char* body;
    std::optional<std::string> answer;
  };
  // Kinds missing from the answer come back as empty lists, unknown keys are ignored, and the
  // output always lists saved before later. An array of two lists is read by position, saved
  // first. A null list, a fractional id and a duplicate key each fail, while a negative id is
  // kept.
  const Case cases[] = {
      {"{}", R"({"saved":[],"later":[]})"},
      {R"({"later":[-2,5],"other":null,"saved":[1]})", R"({"saved":[1],"later":[-2,5]})"},
      {R"([[4],[5]])", R"({"saved":[4],"later":[5]})"},
      {R"({"saved":null})", std::nullopt},
      {R"({"later":[1.5]})", std::nullopt},
      {R"({"saved":[1],"saved":[2]})", std::nullopt},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.body = c.body;
    service.script("GET", "/api/library/ids", reply);
    const auto r = call("library_ids");
    if (c.answer) {
      EXPECT_EQ(r, CommandResult(JsonText{*c.answer})) << c.body;
    } else {
      EXPECT_EQ(r, CommandResult(std::unexpected(std::string(kDecodeError)))) << c.body;
    }
  }
}

TEST_F(FeedCommandsTest, LibraryMessagesComeByKindAndAreCached) {
  for (int id : {1, 2, 3}) {
    ServiceMessage m;
    m.id = id;
    service.add_message(m);
  }
  service.set_library("alice", "saved", {3, 1});
  start_as_alice();

  // The answer keeps the library order, 3 then 1; the cache holds the same rows ascending.
  EXPECT_EQ(ids_in(ok("library_messages", R"({"kind":"saved"})")), (Ids{3, 1}));
  EXPECT_EQ(only_request().target, "/api/library?kind=saved");
  EXPECT_EQ(cached_ids(), (Ids{1, 3}));

  Reply broken;
  // Id 2 alone would decode, but the "x" fails the whole answer, so 2 never reaches the cache and
  // the earlier rows stay.
  broken.body = R"([{"id":2},{"id":"x"}])";
  service.script("GET", "/api/library", broken);
  EXPECT_EQ(err("library_messages", R"({"kind":"later"})"), kDecodeError);
  EXPECT_EQ(cached_ids(), (Ids{1, 3}));
}

TEST_F(FeedCommandsTest, AddAndRemoveSendTheKindAndIdAndAnswerNull) {
  ServiceMessage m;
  m.id = 1024;
  service.add_message(m);
  start_as_alice();

  EXPECT_EQ(ok("add_library", R"({"messageId":1024,"kind":"saved"})"), "null");
  RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/library");
  // The body is compared whole: kind comes before message_id, and the page's messageId is sent as
  // message_id.
  EXPECT_EQ(r.body, R"({"kind":"saved","message_id":1024})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(service.library("alice", "saved"), (Ids{1024}));

  service.clear_requests();
  EXPECT_EQ(ok("remove_library", R"({"messageId":1024,"kind":"saved"})"), "null");
  r = only_request();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/api/library/saved/1024");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(service.library("alice", "saved"), Ids{});

  // Negative ids go out with their sign; any 2xx body, read or not, answers null.
  Reply odd;
  odd.status = 201;
  odd.body = "not json";
  service.script("POST", "/api/library", odd);
  odd.status = 204;
  odd.body = "";
  service.script("DELETE", "/api/library/later/-5", odd);
  service.clear_requests();
  EXPECT_EQ(ok("add_library", R"({"kind":"later","messageId":-5})"), "null");
  EXPECT_EQ(only_request().body, R"({"kind":"later","message_id":-5})");
  service.clear_requests();
  EXPECT_EQ(ok("remove_library", R"({"kind":"later","messageId":-5})"), "null");
  EXPECT_EQ(only_request().target, "/api/library/later/-5");
}

TEST_F(FeedCommandsTest, KindFromThePageCannotReachAnotherEndpoint) {
  start_as_alice();
  // The kind fills one path segment, percent-encoded, so it cannot add segments, a query or a
  // fragment: "/" becomes %2F, a bare ".." becomes %2E%2E, a space becomes %20 and UTF-8 bytes are
  // encoded.
  const std::pair<const char*, const char*> removals[] = {
      {"a/b", "/api/library/a%2Fb/5"},       {"..", "/api/library/%2E%2E/5"},
      {"../ids", "/api/library/..%2Fids/5"}, {"ids?x#y", "/api/library/ids%3Fx%23y/5"},
      {"a b", "/api/library/a%20b/5"},       {"稍后", "/api/library/%E7%A8%8D%E5%90%8E/5"},
  };
  for (const auto& [kind, target] : removals) {
    service.clear_requests();
    (void)call("remove_library", json{{"kind", kind}, {"messageId", 5}}.dump());
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.method, "DELETE") << kind;
    EXPECT_EQ(r.target, target) << kind;
  }
  // In the listing query, & and = are encoded and a space becomes +, so the whole kind stays one
  // value of one pair.
  const std::pair<const char*, const char*> listings[] = {
      {"saved&kind=later", "kind=saved%26kind%3Dlater"},
      {"saved later", "kind=saved+later"},
      {"#", "kind=%23"},
  };
  for (const auto& [kind, query] : listings) {
    service.clear_requests();
    (void)call("library_messages", json{{"kind", kind}}.dump());
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.path, "/api/library") << kind;
    EXPECT_EQ(r.query, query) << kind;
  }
}

// A request still in flight when the account changes belongs to the old session: the sign-out or
// the sign-in as someone else aborts it, and nothing lands in the new user's cache.
TEST_F(FeedCommandsTest, LateAnswersStayOutOfAnotherUsersCache) {
  start_as_alice();
  struct Case {
    const char* name;
    const char* args;
    const char* path;
    bool logout_first;  // sign out, then in as bob; else straight from alice to bob
  };
  // Before each case alice signs in again, since the previous case ended signed in as bob.
  const Case cases[] = {
      {"fetch_history", "{}", "/api/messages", false},
      {"library_messages", R"({"kind":"saved"})", "/api/library", true},
  };
  const json bob_login = {{"username", "bob"}, {"password", "pw-bob"}};
  const json alice_login = {{"username", "alice"}, {"password", "pw-alice"}};
  for (const auto& c : cases) {
    ok("login", alice_login.dump());
    service.clear_requests();
    Reply late;
    late.body = R"([{"id":77,"title":"迟到"}])";
    // The delay keeps the request in flight, and waiting for it to reach the service makes sure
    // the account changes while it is still open.
    late.delay = 400ms;
    service.script("GET", c.path, late);

    auto answer = call_later(c.name, c.args);
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    if (c.logout_first) ok("logout");
    ok("login", bob_login.dump());
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << c.name;
    const CommandResult r = answer.get();
    ASSERT_FALSE(r) << r->text;
    // The aborted request surfaces as the client's send error for the old path, not as a decoded
    // page.
    EXPECT_TRUE(r.error().starts_with("error sending request for url (" + service.base_url() +
                                      c.path))
        << r.error();
    // The cache read here belongs to bob, the user now signed in, and it must hold nothing from
    // alice's late answer.
    EXPECT_EQ(cached_ids(), Ids{}) << c.name;
  }
}

// A cached row inside the range a history page speaks for, under the same channel filter, that
// the page lacks was recalled: it leaves the cache with the page's store. Rows outside the range,
// of another filter, or met by a search are left alone.
TEST_F(FeedCommandsTest, HistoryPagesTakeTheRowsTheyNoLongerHoldOutOfTheCache) {
  start_as_alice();
  struct Row {
    std::int64_t id;
    std::optional<std::int64_t> channel;
  };
  struct Case {
    const char* name;
    std::vector<Row> cached;
    const char* answer;  // ids the service answers
    const char* args;
    Ids left;
  };
  // Across the cases: the newest page [8,7,5] covers 5 to 8 and drops 6, which it lacks. The page
  // [3,1] before 6 covers 1 to 5 and drops 2, 4 and 5. Channel 1 limits the drop to that channel's
  // rows, and channel 0 to rows without one. An empty page or a search drops nothing, and a blank
  // search counts as no search.
  const std::vector<Row> one_to_eight = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 1}, {6, std::nullopt},
                                         {7, 1}, {8, 1}};
  const Case cases[] = {
      {"newest page: from its oldest to its newest",
       one_to_eight,
       "[8,7,5]",
       R"({"limit":3})",
       {1, 2, 3, 4, 5, 7, 8}},
      {"older page: from its oldest up to before",
       one_to_eight,
       "[3,1]",
       R"({"before":6,"limit":2})",
       {1, 3, 6, 7, 8}},
      {"channel filter: other channels stay",
       one_to_eight,
       "[7,5,2]",
       R"({"channel":1,"limit":3})",
       {1, 2, 4, 5, 6, 7, 8}},
      {"no channel: only rows without one",
       one_to_eight,
       "[]",
       R"({"channel":0,"limit":3})",
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"no channel with an answer",
       {{2, std::nullopt}, {3, 1}, {5, std::nullopt}, {6, std::nullopt}, {7, 1}},
       "[5]",
       R"({"channel":0,"before":9})",
       {2, 3, 5, 7}},
      {"search: nothing is taken",
       one_to_eight,
       "[8,1]",
       R"({"q":"a","limit":2})",
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"blank search is no search", one_to_eight, "[8,1]", R"({"q":"  ","limit":2})", {1, 8}},
      {"a newer cached row than the newest page stays", {{4, 1}, {9, 1}}, "[3]", "{}", {3, 4, 9}},
      {"nothing below the page's oldest", {{1, 1}, {2, 1}}, "[5]", R"({"before":9})", {1, 2, 5}},
  };
  for (const auto& c : cases) {
    {
      auto slot = state().db.lock();
      ASSERT_TRUE(clear_cached_messages(**slot));
      std::vector<Message> rows;
      for (const Row& r : c.cached) {
        Message m;
        m.id = r.id;
        m.channel_id = r.channel;
        rows.push_back(m);
      }
      ASSERT_TRUE(upsert_messages(**slot, rows));
    }
    json answer = json::array();
    // The service answers bare objects that carry just the listed ids.
    for (std::int64_t id : json::parse(c.answer).get<Ids>()) answer.push_back({{"id", id}});
    Reply reply;
    reply.body = answer.dump();
    service.script("GET", "/api/messages", reply);
    ok("fetch_history", c.args);
    EXPECT_EQ(cached_ids(), c.left) << c.name;
  }
}

// After an absence the newest page leaves a gap below it; the pages asked from the oldest
// message continuous with the service fill it, and the message recalled meanwhile leaves the
// cache.
TEST_F(FeedCommandsTest, PagesFromTheContinuousEndFillTheGapAndDropTheRecalled) {
  auto add = [this](std::int64_t from, std::int64_t to) {
    for (std::int64_t id = from; id <= to; ++id) {
      ServiceMessage m;
      m.id = id;
      service.add_message(m);
    }
  };
  add(1, 50);
  start_as_alice();
  // This first newest page caches messages 1 to 50, the part continuous with the service.
  ok("fetch_history", R"({"limit":50})");
  add(51, 170);
  // Message 48 lies inside the range already cached, so only a page whose range covers it can take
  // it out.
  ASSERT_TRUE(service.recall_message(48));

  Ids page = ids_in(ok("fetch_history", R"({"limit":50})"));
  ASSERT_EQ(page.size(), 50u);
  // As the list asks: from the oldest message of the last page, until a page reaches the cache.
  while (page.back() > 50) {
    page = ids_in(ok("fetch_history", json{{"before", page.back()}, {"limit", 50}}.dump()));
    ASSERT_FALSE(page.empty());
  }
  Ids expected;
  for (std::int64_t id = 1; id <= 170; ++id) {
    if (id != 48) expected.push_back(id);
  }
  // Every message from 1 to 170 is expected except the recalled 48, so the fetched pages left no
  // gap.
  EXPECT_EQ(cached_ids(), expected);
}

// The same user signing in again meanwhile still gets the answer into their own cache.
TEST_F(FeedCommandsTest, LateAnswerForTheSameUserIsStillCached) {
  start_as_alice();
  Reply late;
  late.body = R"([{"id":78}])";
  late.delay = 300ms;
  service.script("GET", "/api/messages", late);
  auto answer = call_later("fetch_history", "{}");
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  // The account does not change here, unlike the test with bob, so the late answer is still kept.
  ok("login", json{{"username", "alice"}, {"password", "pw-alice"}}.dump());
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(answer.get());
  // Id 78 from the delayed answer lands in alice's own cache.
  EXPECT_EQ(cached_ids(), Ids{78});
}

}  // namespace
}  // namespace velmora::testing

// The account commands through the real dispatcher against the test service: the exact requests
// they send, the texts they answer, and what they store or leave alone.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "app/app_state.h"
#include "app/feed/message_db.h"
#include "core/records/message.h"
#include "core/settings/settings.h"
#include "service/test_service.h"
#include "support/dates.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixed client texts compared as they stand. The first is what any 401 outside login turns into.
// The second is the error for a 2xx body that does not fit its shape. The third comes when a
// sign-in answer has no usable access token.
constexpr std::string_view kExpiredText = "登录状态已失效，请重新登录";
constexpr std::string_view kDecodeErrorText = "error decoding response body";
constexpr std::string_view kMissingTokenText = "登录响应缺少令牌";

// Only the id and creation time vary; the purge test seeds ids 1 and 2 with this and reads back
// which survive.
Message cached(std::int64_t id, std::string created_at) {
  Message m;
  m.id = id;
  m.title = "t" + std::to_string(id);
  m.body = "b";
  m.created_at = std::move(created_at);
  m.type = "message";
  return m;
}

// A profile as the service answers it, every member given.
const char* const kProfileAnswer =
    R"({"id":7,"username":"alice","display_name":"新名","avatar_url":"/n.png","role":"vip",)"
    R"("phone":"13800000000","phone_verified":true,"vip_status":"active","vip_days_left":3,)"
    R"("vip_expires_at":"2031-01-01","has_password":true,"wechat_bound":false,)"
    R"("created_at":"2024-01-01T00:00:00Z"})";

// Every member at the value it takes when the answer leaves it out: zero, empty text, false, or
// null for the optional ones. An empty object must decode to exactly this.
const char* const kEmptyProfile =
    R"({"id":0,"username":"","display_name":null,"avatar_url":null,"role":"","phone":null,)"
    R"("phone_verified":false,"vip_status":"","vip_days_left":null,"vip_expires_at":null,)"
    R"("has_password":false,"wechat_bound":false,"created_at":""})";

// A loopback port that refuses connections: bound, so nobody else takes it, but not listening.
class ClosedPort {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free loopback port, and getsockname
  // reads back which one. listen is never called, so connecting is refused. On any failure the
  // test is marked failed and url_ stays empty.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // A descriptor is closed even when bind failed after socket() succeeded.
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted because two owners of fd_ would each close it.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  const std::string& url() const { return url_; }

 private:
  // -1 means no socket was made.
  int fd_ = -1;
  std::string url_;
};

// A reply with exactly this status and body and a single Content-Type header, for rows that need
// empty, non-JSON or oddly typed bodies.
Reply raw(int status, std::string body, std::string type = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

// ---- requests --------------------------------------------------------------------------------

// Method, target, bearer header and exact body bytes of every JSON command, sent while signed in:
// the commands that need no sign-in must not send the stored token.
TEST_F(AccountCommandsTest, EveryCommandSendsItsExactRequest) {
  // Signed in, so a false bearer column proves the token is left off even though one exists.
  start_signed_in();
  // One command call with its JSON arguments and the single request it must produce. For send_sms,
  // an absent or null purpose goes out as "register" while an empty one is sent as given.
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* target;
    // False means no Authorization header at all, not just a different one.
    bool bearer;
    // None means no body and no Content-Type; every GET row is like this.
    std::optional<std::string> body;
  };
  // Expected bodies show the rules. Keys appear in name order. login and register_account strip
  // White_Space from usernames and display names but never from passwords. Optional register
  // fields are left out once blank after stripping, yet an empty username or password is still
  // sent. Phones and codes in send_sms, reset_password and bind_phone go out unstripped. An absent
  // or null oldPassword is dropped, while unbind_wechat, update_profile and the mock nickname send
  // null.
  const Case cases[] = {
      {"login", R"({"username":" \u3000alice\t","password":" pw "})", "POST", "/api/auth/login",
       false, R"({"password":" pw ","username":"alice"})"},
      {"register_account", R"({"username":"u","password":"p"})", "POST", "/api/auth/register",
       false, R"({"password":"p","source":"desktop","username":"u"})"},
      {"register_account",
       R"({"username":"\u3000bob ","password":" p ","phone":" 13800000000 ","smsCode":"  ",)"
       R"("inviteCode":null,"displayName":"\tBob\u00a0"})",
       "POST", "/api/auth/register", false,
       R"({"display_name":"Bob","password":" p ","phone":"13800000000","source":"desktop",)"
       R"("username":"bob"})"},
      {"register_account",
       R"({"username":"   ","password":"","phone":"","smsCode":" 1 ","inviteCode":" i ",)"
       R"("displayName":"\u3000"})",
       "POST", "/api/auth/register", false,
       R"({"invite_code":"i","password":"","sms_code":"1","source":"desktop","username":""})"},
      // Every White_Space character goes, other invisible characters stay.
      {"register_account",
       R"({"username":"\u2003\u0085bob\u2028\u205f\r\n","password":"p",)"
       R"("displayName":"\u200bB\ufeff"})",
       "POST", "/api/auth/register", false,
       "{\"display_name\":\"\u200bB\ufeff\",\"password\":\"p\",\"source\":\"desktop\","
       "\"username\":\"bob\"}"},
      {"send_sms", R"({"phone":" 138 "})", "POST", "/api/auth/sms/send", false,
       R"({"phone":" 138 ","purpose":"register"})"},
      {"send_sms", R"({"phone":"1","purpose":null})", "POST", "/api/auth/sms/send", false,
       R"({"phone":"1","purpose":"register"})"},
      {"send_sms", R"({"phone":"1","purpose":""})", "POST", "/api/auth/sms/send", false,
       R"({"phone":"1","purpose":""})"},
      {"send_sms", R"({"phone":"1","purpose":"reset"})", "POST", "/api/auth/sms/send", false,
       R"({"phone":"1","purpose":"reset"})"},
      {"public_config", "{}", "GET", "/api/public/config", false, std::nullopt},
      {"change_password", R"({"newPassword":" n "})", "POST", "/api/auth/change-password", true,
       R"({"new_password":" n "})"},
      {"change_password", R"({"oldPassword":null,"newPassword":"n"})", "POST",
       "/api/auth/change-password", true, R"({"new_password":"n"})"},
      {"change_password", R"({"oldPassword":"","newPassword":"n"})", "POST",
       "/api/auth/change-password", true, R"({"new_password":"n","old_password":""})"},
      {"reset_password", R"({"phone":" p ","smsCode":" c ","newPassword":" n "})", "POST",
       "/api/auth/reset-password", false,
       R"({"new_password":" n ","phone":" p ","sms_code":" c "})"},
      {"create_wechat_ticket", "{}", "POST", "/api/auth/wechat/ticket", false,
       R"({"client":"desktop"})"},
      {"wechat_status", R"({"ticket":"wx01"})", "GET", "/api/auth/wechat/ticket/wx01", false,
       std::nullopt},
      {"wechat_mock_confirm", R"({"ticket":"wx01"})", "POST",
       "/api/auth/wechat/ticket/wx01/mock-confirm", false, R"({"nickname":null})"},
      {"wechat_mock_confirm", R"({"ticket":"wx01","nickname":""})", "POST",
       "/api/auth/wechat/ticket/wx01/mock-confirm", false, R"({"nickname":""})"},
      {"wechat_mock_confirm", R"({"ticket":"wx01","nickname":" 阿 "})", "POST",
       "/api/auth/wechat/ticket/wx01/mock-confirm", false, R"({"nickname":" 阿 "})"},
      {"wechat_config", "{}", "GET", "/api/auth/wechat/config", false, std::nullopt},
      {"create_wechat_bind_ticket", "{}", "POST", "/api/auth/wechat/bind-ticket", true,
       R"({"client":"desktop"})"},
      {"unbind_wechat", "{}", "POST", "/api/auth/unbind-wechat", true, R"({"password":null})"},
      {"unbind_wechat", R"({"password":""})", "POST", "/api/auth/unbind-wechat", true,
       R"({"password":""})"},
      {"get_me", "{}", "GET", "/api/auth/me", true, std::nullopt},
      {"update_profile", "{}", "PATCH", "/api/auth/me", true, R"({"display_name":null})"},
      {"update_profile", R"({"displayName":""})", "PATCH", "/api/auth/me", true,
       R"({"display_name":""})"},
      {"update_profile", R"({"displayName":" 新 "})", "PATCH", "/api/auth/me", true,
       R"({"display_name":" 新 "})"},
      {"bind_phone", R"({"phone":" 138 ","smsCode":" 1 "})", "POST", "/api/auth/bind-phone", true,
       R"({"phone":" 138 ","sms_code":" 1 "})"},
      {"unbind_phone", R"({"password":null})", "POST", "/api/auth/unbind-phone", true,
       R"({"password":null})"},
      {"unbind_phone", R"({"password":" pw "})", "POST", "/api/auth/unbind-phone", true,
       R"({"password":" pw "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Clearing first means only this row's request is recorded.
    svc.clear_requests();
    // Every answer is a plain failure, so that no case changes what the next one sends.
    svc.script(c.method, c.target, Reply::detail(418, "x"));
    // The 418 detail "x" comes back as the error text, so the command must have reached the route
    // scripted for this method and target.
    EXPECT_EQ(err(c.command, c.args), "x");
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    if (c.bearer) {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    } else {
      EXPECT_FALSE(r.has_header("Authorization"));
    }
    // A JSON body is labelled application/json; a body-less request must carry no Content-Type at
    // all.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has_header("Content-Type"));
    }
  }
}

// The ticket comes from the page; whatever it holds, it stays one segment of the ticket path.
TEST_F(AccountCommandsTest, TicketGoesIntoThePathAsOneEncodedSegment) {
  // Signed out, since both ticket commands run without a token.
  start_signed_out();
  struct Case {
    const char* ticket;
    const char* segment;
  };
  // Characters other than letters, digits and -._~ are percent-encoded from their UTF-8 bytes, so
  // "票" gives three escapes. A segment that is exactly "." or ".." has its dots encoded so it
  // cannot act as a path step; elsewhere dots stay, as in "..%2F..%2Fme". A literal % is encoded
  // too, so "%2F" arrives as "%252F", not a slash. An empty ticket leaves the path ending in a
  // slash.
  const Case cases[] = {
      {"wx-1_a.b~", "wx-1_a.b~"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"", ""},
      {"../../me", "..%2F..%2Fme"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"票", "%E7%A5%A8"},
      {"%2F", "%252F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticket);
    // Built with the JSON library so that quotes, slashes and non-ASCII text in the ticket are
    // escaped correctly.
    const std::string args = json{{"ticket", c.ticket}}.dump();
    svc.clear_requests();
    (void)call("wechat_status", args);
    EXPECT_EQ(only_request().target, "/api/auth/wechat/ticket/" + std::string(c.segment));
    svc.clear_requests();
    (void)call("wechat_mock_confirm", args);
    EXPECT_EQ(only_request().target,
              "/api/auth/wechat/ticket/" + std::string(c.segment) + "/mock-confirm");
  }
}

// ---- failures every command shares -------------------------------------------------------------

TEST_F(AccountCommandsTest, SignedInCommandsRefuseWithoutATokenAndSendNothing) {
  start_signed_out();
  // Every command that sends the bearer token, plus upload_avatar. Each must refuse with the same
  // not-signed-in text.
  const std::pair<const char*, const char*> cases[] = {
      {"change_password", R"({"newPassword":"n"})"},
      {"create_wechat_bind_ticket", "{}"},
      {"unbind_wechat", "{}"},
      {"get_me", "{}"},
      {"update_profile", R"({"displayName":"x"})"},
      {"bind_phone", R"({"phone":"1","smsCode":"2"})"},
      {"unbind_phone", "{}"},
      {"upload_avatar", R"({"bytes":[1],"filename":"a.png","mime":"image/png"})"},
      // The session check comes before the MIME type is looked at.
      {"upload_avatar", R"({"bytes":[1],"filename":"a.png","mime":"png"})"},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(err(command, args), "未登录");
  }
  // Checked once after the loop: no row, the bad MIME type included, reached the service.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(AccountCommandsTest, UnreadableArgumentsFailBeforeAnyRequest) {
  // Signed in, so for the token-needing commands the session check cannot be what fails.
  start_signed_in();
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Covers a missing required member, a member of the wrong JSON type, and a byte of 256, one past
  // what a byte holds. server and oldPassword may be left out, but when given they must be
  // strings.
  const Case cases[] = {
      {"login", R"({"username":"a"})", "password"},
      {"login", R"({"server":5,"username":"a","password":"b"})", "server"},
      {"register_account", R"({"username":"a","password":"b","phone":1})", "phone"},
      {"send_sms", R"({"purpose":"bind"})", "phone"},
      {"change_password", R"({"oldPassword":1,"newPassword":"n"})", "oldPassword"},
      {"reset_password", R"({"phone":"1","newPassword":"n"})", "smsCode"},
      {"wechat_status", "{}", "ticket"},
      {"wechat_mock_confirm", R"({"ticket":"t","nickname":false})", "nickname"},
      {"unbind_wechat", R"({"password":1})", "password"},
      {"update_profile", R"({"displayName":[]})", "displayName"},
      {"bind_phone", R"({"phone":"1"})", "smsCode"},
      {"upload_avatar", R"({"bytes":[256],"filename":"a","mime":"image/png"})", "bytes"},
      {"upload_avatar", R"({"bytes":[1],"mime":"image/png"})", "filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string e = err(c.command, c.args);
    // Only the start of the message is fixed: the command and the offending key. Whatever follows
    // may vary, hence starts_with and not equality.
    const std::string head = "invalid args `" + std::string(c.key) + "` for command `" + c.command +
                             "`";
    EXPECT_TRUE(e.starts_with(head)) << e;
  }
  EXPECT_TRUE(svc.requests().empty());
}

// Answers outside 2xx, through a command of each kind. None of them changes the stored state;
// a 401 does not sign the user out.
TEST_F(AccountCommandsTest, FailedAnswersGiveTheirTextsAndStoreNothing) {
  start_signed_in();
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
    Reply reply;
    std::string expected;
  };
  const std::string expired(kExpiredText);
  // A 401 becomes the expired text for every command except login, which gives its own fixed text
  // whatever the detail says. Other failures give a string detail as is, even an empty one, with
  // invalid UTF-8 replaced by U+FFFD. A non-string detail, a body that is not one clean JSON
  // value, or no body gives the generic text with the status number. A 300 counts as a failure
  // too.
  const Case cases[] = {
      {"get_me", "{}", "GET", "/api/auth/me", Reply::detail(401, "令牌无效"), expired},
      // No token was sent, yet 401 still reads as an expired session.
      {"public_config", "{}", "GET", "/api/public/config", Reply::detail(401, "x"), expired},
      {"create_wechat_ticket", "{}", "POST", "/api/auth/wechat/ticket", raw(401, ""), expired},
      {"wechat_status", R"({"ticket":"t"})", "GET", "/api/auth/wechat/ticket/t",
       Reply::detail(401, "x"), expired},
      {"create_wechat_bind_ticket", "{}", "POST", "/api/auth/wechat/bind-ticket",
       Reply::detail(401, "x"), expired},
      {"unbind_wechat", "{}", "POST", "/api/auth/unbind-wechat", Reply::detail(401, "x"), expired},
      {"reset_password", R"({"phone":"1","smsCode":"2","newPassword":"n"})", "POST",
       "/api/auth/reset-password", Reply::detail(401, "x"), expired},
      {"login", R"({"username":"a","password":"b"})", "POST", "/api/auth/login",
       Reply::detail(401, "用户名或密码错误"), "账号或密码错误"},
      {"login", R"({"username":"a","password":"b"})", "POST", "/api/auth/login",
       Reply::detail(403, "账号正在审核中"), "账号正在审核中"},
      {"login", R"({"username":"a","password":"b"})", "POST", "/api/auth/login",
       raw(500, R"({"detail":5})"), "请求失败（HTTP 500）"},
      {"update_profile", "{}", "PATCH", "/api/auth/me", Reply::detail(400, ""), ""},
      {"register_account", R"({"username":"a","password":"b"})", "POST", "/api/auth/register",
       raw(422, R"({"detail":[{"msg":"bad"}]})"), "请求失败（HTTP 422）"},
      {"send_sms", R"({"phone":"1"})", "POST", "/api/auth/sms/send",
       raw(502, "<html><body>Bad Gateway</body></html>", "text/html"), "请求失败（HTTP 502）"},
      {"wechat_config", "{}", "GET", "/api/auth/wechat/config", raw(502, ""),
       "请求失败（HTTP 502）"},
      {"bind_phone", R"({"phone":"1","smsCode":"2"})", "POST", "/api/auth/bind-phone",
       raw(400, R"({"detail":"手机号格式不正确"} trailing)"), "请求失败（HTTP 400）"},
      {"unbind_phone", "{}", "POST", "/api/auth/unbind-phone", raw(400, "{\"detail\":\"a\xff b\"}"),
       "a\uFFFD b"},
      {"change_password", R"({"newPassword":"n"})", "POST", "/api/auth/change-password",
       raw(500, ""), "请求失败（HTTP 500）"},
      {"reset_password", R"({"phone":"1","smsCode":"2","newPassword":"n"})", "POST",
       "/api/auth/reset-password", Reply::detail(400, "验证码错误或已过期"), "验证码错误或已过期"},
      {"wechat_mock_confirm", R"({"ticket":"t"})", "POST", "/api/auth/wechat/ticket/t/mock-confirm",
       Reply::detail(409, "二维码已被使用"), "二维码已被使用"},
      {"get_me", "{}", "GET", "/api/auth/me", raw(300, R"({"detail":"别处"})"), "别处"},
      {"upload_avatar", R"({"bytes":[1],"filename":"a.png","mime":"image/png"})", "POST",
       "/api/avatars", raw(413, "Request Entity Too Large", "text/plain"), "请求失败（HTTP 413）"},
  };
  // Snapshots of the file text and the session view. After every failure, the 401s included, both
  // must match, and so must the in-memory token.
  const std::string before = settings_text();
  const std::string session_before = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.reply.status));
    svc.script(c.method, c.path, c.reply);
    EXPECT_EQ(err(c.command, c.args), c.expected);
  }
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(session(), session_before);
  EXPECT_EQ(state().settings.lock()->token, token);
}

// An unreachable server, and one that drops the connection without answering.
TEST_F(AccountCommandsTest, TransportFailuresGiveTheClientTextWithTheUrl) {
  // Declared first so the port stays bound, and so refused, for the whole test.
  const ClosedPort dead;
  const std::string& dead_url = dead.url();
  add_alice();
  // The stored server is the refused port, so every command goes there, signed in or not. login
  // sends no server argument and so uses it too.
  store_settings(dead_url, "tok", "alice");
  start();
  const std::string before = settings_text();
  struct Case {
    const char* command;
    const char* args;
    const char* path;
  };
  // The error text carries the full request URL, with the ticket already encoded in the path, as
  // a%2Fb shows.
  const Case cases[] = {
      {"login", R"({"username":"alice","password":"secret99"})", "/api/auth/login"},
      {"public_config", "{}", "/api/public/config"},
      {"wechat_status", R"({"ticket":"a/b"})", "/api/auth/wechat/ticket/a%2Fb"},
      {"change_password", R"({"newPassword":"n"})", "/api/auth/change-password"},
      {"get_me", "{}", "/api/auth/me"},
      {"upload_avatar", R"({"bytes":[1],"filename":"a.png","mime":"image/png"})", "/api/avatars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(err(c.command, c.args), "error sending request for url (" + dead_url + c.path + ")");
  }
  EXPECT_EQ(settings_text(), before);

  // A connection closed before any answer fails the same way.
  state().settings.lock()->server_url = svc.base_url();
  const Case dropped[] = {
      {"login", R"({"username":"alice","password":"secret99"})", "/api/auth/login"},
      {"get_me", "{}", "/api/auth/me"},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.command);
    // Of these two rows only get_me is a GET; login is a POST.
    svc.script(c.command == std::string("get_me") ? "GET" : "POST", c.path, Reply::dropped());
    EXPECT_EQ(err(c.command, c.args),
              "error sending request for url (" + svc.base_url() + c.path + ")");
  }
  EXPECT_EQ(settings_text(), before);
}

// A 2xx head whose body breaks off: commands that read the body fail with the body error; those
// whose answer is null never read it.
TEST_F(AccountCommandsTest, ABodyThatBreaksOffFailsOnlyCommandsThatReadIt) {
  start_signed_in();
  const std::string before = settings_text();
  // A 2xx answer whose body breaks off after 10 bytes; the same reply is scripted for each command
  // in turn.
  Reply cut = raw(200, kProfileAnswer);
  cut.mode = ReplyMode::truncate;
  cut.truncate_at = 10;
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
    std::optional<std::string> result;  // none: the body error
  };
  // Commands that decode their answer fail with the body error naming the full URL.
  // change_password and wechat_mock_confirm answer "null" because they never read the body.
  const Case cases[] = {
      {"get_me", "{}", "GET", "/api/auth/me", std::nullopt},
      {"login", R"({"username":"alice","password":"secret99"})", "POST", "/api/auth/login",
       std::nullopt},
      {"public_config", "{}", "GET", "/api/public/config", std::nullopt},
      {"wechat_status", R"({"ticket":"t"})", "GET", "/api/auth/wechat/ticket/t", std::nullopt},
      {"change_password", R"({"newPassword":"n"})", "POST", "/api/auth/change-password", "null"},
      {"wechat_mock_confirm", R"({"ticket":"t"})", "POST", "/api/auth/wechat/ticket/t/mock-confirm",
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    svc.script(c.method, c.path, cut);
    if (c.result) {
      EXPECT_EQ(ok(c.command, c.args), *c.result);
    } else {
      EXPECT_EQ(err(c.command, c.args),
                "request or response body error for url (" + svc.base_url() + c.path + ")");
    }
  }
  EXPECT_EQ(settings_text(), before);
}

// A line break cannot appear in an HTTP header value, so the Authorization header cannot be built.
// The command fails as a builder error and nothing is sent.
TEST_F(AccountCommandsTest, ATokenThatIsNoHeaderValueIsABuilderError) {
  store_settings(svc.base_url(), "tok\nen", "alice");
  start();
  EXPECT_EQ(err("get_me"), "builder error");
  EXPECT_TRUE(svc.requests().empty());
}

// ---- 2xx answers of the commands that store nothing -------------------------------------------

TEST_F(AccountCommandsTest, SuccessfulAnswersAreDecodedWithTheirDefaults) {
  start_signed_in();
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
    Reply reply;
    std::optional<std::string> result;  // none: the decode error
  };
  // The smallest valid register arguments, shared by the register rows.
  const char* reg = R"({"username":"u","password":"p"})";
  // Members left out take defaults: false, 0, empty text or null. In send_sms, sms_required
  // defaults to true. In public_config, register_enabled defaults to true and sms_resend_seconds
  // to 60. Unknown members are ignored, surrounding whitespace is accepted, and negative integers
  // are kept. The decode error comes from a null where a non-optional value belongs, a fractional
  // number or a string where an integer belongs, a member given twice, a second value, or an empty
  // body.
  const Case cases[] = {
      {"register_account", reg, "POST", "/api/auth/register", raw(200, "{}"),
       R"({"username":"","status":"","review_required":false,"message":""})"},
      {"register_account", reg, "POST", "/api/auth/register", raw(200, R"({"message":null})"),
       std::nullopt},
      // A token in a registration answer is dropped: registering does not sign in.
      {"register_account", reg, "POST", "/api/auth/register",
       raw(201, R"({"access_token":"t","username":"u","status":"pending","review_required":true,)"
                R"("message":"等待审核"})"),
       R"({"username":"u","status":"pending","review_required":true,"message":"等待审核"})"},
      {"register_account", reg, "POST", "/api/auth/register", raw(204, ""), std::nullopt},
      {"send_sms", R"({"phone":"1"})", "POST", "/api/auth/sms/send", raw(200, "{}"),
       R"({"sent":false,"sms_required":true,"resend_seconds":0,"detail":null})"},
      {"send_sms", R"({"phone":"1"})", "POST", "/api/auth/sms/send",
       raw(200, R"({"sent":false,"detail":null,"resend_seconds":-5})"),
       R"({"sent":false,"sms_required":true,"resend_seconds":-5,"detail":null})"},
      {"public_config", "{}", "GET", "/api/public/config", raw(200, " {} \n"),
       R"({"register_enabled":true,"sms_required":false,"sms_resend_seconds":60})"},
      {"public_config", "{}", "GET", "/api/public/config",
       raw(200, R"({"sms_resend_seconds":90.5})"), std::nullopt},
      {"public_config", "{}", "GET", "/api/public/config", raw(200, R"({"sms_resend_seconds":-1})"),
       R"({"register_enabled":true,"sms_required":false,"sms_resend_seconds":-1})"},
      {"public_config", "{}", "GET", "/api/public/config", raw(200, "[false]"),
       R"({"register_enabled":false,"sms_required":false,"sms_resend_seconds":60})"},
      {"public_config", "{}", "GET", "/api/public/config", raw(200, "[true,true,1,2]"),
       std::nullopt},
      {"public_config", "{}", "GET", "/api/public/config", raw(200, "{} {}"), std::nullopt},
      {"public_config", "{}", "GET", "/api/public/config",
       raw(200, R"({"sms_required":true,"sms_required":false})"), std::nullopt},
      {"wechat_config", "{}", "GET", "/api/auth/wechat/config", raw(200, R"({"enabled":true})"),
       R"({"enabled":true,"official":false,"mock":false})"},
      {"wechat_config", "{}", "GET", "/api/auth/wechat/config", raw(200, R"({"mock":null})"),
       std::nullopt},
      {"create_wechat_ticket", "{}", "POST", "/api/auth/wechat/ticket", raw(200, "{}"),
       R"({"ticket":"","purpose":"","expires_in":0,"qr_image_url":null,"qr_page_url":"",)"
       R"("mock":false})"},
      {"create_wechat_ticket", "{}", "POST", "/api/auth/wechat/ticket",
       raw(200, R"({"expires_in":"300"})"), std::nullopt},
      {"create_wechat_ticket", "{}", "POST", "/api/auth/wechat/ticket",
       raw(200, R"({"ticket":"a","ticket":"b"})"), std::nullopt},
      {"create_wechat_bind_ticket", "{}", "POST", "/api/auth/wechat/bind-ticket",
       raw(200, R"({"mock":true,"ticket":"t","purpose":"bind","expires_in":300,)"
                R"("qr_page_url":"http://x/p","extra":[1]})"),
       R"({"ticket":"t","purpose":"bind","expires_in":300,"qr_image_url":null,)"
       R"("qr_page_url":"http://x/p","mock":true})"},
      {"create_wechat_bind_ticket", "{}", "POST", "/api/auth/wechat/bind-ticket", raw(200, ""),
       std::nullopt},
      {"wechat_status", R"({"ticket":"t"})", "GET", "/api/auth/wechat/ticket/t", raw(200, "{}"),
       R"({"status":"","detail":null,"session":null,"has_password":false,"wechat_bound":false})"},
      {"wechat_status", R"({"ticket":"t"})", "GET", "/api/auth/wechat/ticket/t",
       raw(200, R"({"status":"pending","token":null,"detail":"等待扫码","purpose":"login"})"),
       R"({"status":"pending","detail":"等待扫码","session":null,"has_password":false,)"
       R"("wechat_bound":false})"},
      {"wechat_status", R"({"ticket":"t"})", "GET", "/api/auth/wechat/ticket/t",
       raw(200, R"({"status":"pending","expires_in":1.5})"), std::nullopt},
      {"wechat_status", R"({"ticket":"t"})", "GET", "/api/auth/wechat/ticket/t",
       raw(200, R"({"status":"confirmed","token":"vt_1"})"), std::nullopt},
      // Commands whose answer is null never read the body.
      {"change_password", R"({"newPassword":"n"})", "POST", "/api/auth/change-password",
       raw(204, ""), "null"},
      {"change_password", R"({"newPassword":"n"})", "POST", "/api/auth/change-password",
       raw(200, "not json", "text/plain"), "null"},
      {"reset_password", R"({"phone":"1","smsCode":"2","newPassword":"n"})", "POST",
       "/api/auth/reset-password", raw(200, "<html></html>", "text/html"), "null"},
      {"wechat_mock_confirm", R"({"ticket":"t"})", "POST", "/api/auth/wechat/ticket/t/mock-confirm",
       raw(200, "ok", "text/plain"), "null"},
  };
  // An array answer fills members in declaration order, so [false] sets only register_enabled;
  // four items for a three-member answer fail. The snapshot lets the end check show that no row
  // signed anyone in.
  const std::string before = settings_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.reply.body);
    // In wechat_status a string token is the decode error and a null token counts as none; the
    // later tests give the token as an object.
    svc.script(c.method, c.path, c.reply);
    if (c.result) {
      EXPECT_EQ(ok(c.command, c.args), *c.result);
    } else {
      EXPECT_EQ(err(c.command, c.args), kDecodeErrorText);
    }
  }
  // Registration answers with a token, ticket statuses without one: nothing signed in.
  EXPECT_EQ(settings_text(), before);
  // The in-memory token must also still be the one the fixture signed in with.
  EXPECT_EQ(state().settings.lock()->token, token);
}

// ---- login --------------------------------------------------------------------------------------

// The server URL is the typed one, else the stored one, normalised either way and stored on
// success.
TEST_F(AccountCommandsTest, LoginNormalisesTheServerUrlAndStoresIt) {
  add_alice();
  start_signed_out();
  const std::string base = svc.base_url();
  const std::string host_port = base.substr(std::string("http://").size());
  struct Case {
    std::string stored_before;
    std::optional<json> server;  // none: the key is left out
  };
  const Case cases[] = {
      {" " + base + "/ ", std::nullopt},
      {base + "//", json(nullptr)},
      {"http://stale.invalid", json("\u3000 " + base + "/// ")},
      {"http://stale.invalid", json(host_port + "/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_before);
    state().settings.lock()->server_url = c.stored_before;
    json args = {{"username", "alice"}, {"password", "secret99"}};
    if (c.server) args["server"] = *c.server;
    svc.clear_requests();
    const std::string view = ok("login", args.dump());
    EXPECT_EQ(only_request().target, "/api/auth/login");
    // The value must be followed straight by the closing quote and comma, so it must equal base
    // exactly, with no slash left.
    EXPECT_NE(view.find(R"({"server_url":")" + base + R"(",)"), std::string::npos) << view;
    // Both the file and the in-memory settings must hold the normalised URL after success.
    EXPECT_EQ(load_settings(home.settings_path()).server_url, base);
    EXPECT_EQ(state().settings.lock()->server_url, base);
  }
}

// Every failed sign-in leaves the previous session, its stream, its cache and the file as they
// were; the typed server URL is not stored either.
TEST_F(AccountCommandsTest, FailedLoginStoresNothing) {
  const ClosedPort dead;
  const std::string& dead_url = dead.url();
  add_alice();
  store_settings(svc.base_url(), "old-token", "carol");
  start();
  // carol's running stream task; after each failure it must still be running and still held in
  // state.
  const TaskHandle stream = fake_stream();
  // carol's open cache; comparing pointers shows the same database object stayed in place.
  MessageDb* carol_db = open_db();
  const std::string before = settings_text();
  const std::string session_before = session();

  // A sign-in answer cut after 5 bytes, so its token is never reached.
  Reply cut = raw(200, R"({"access_token":"vt_1","username":"alice"})");
  cut.mode = ReplyMode::truncate;
  cut.truncate_at = 5;
  struct Case {
    const char* name;
    std::optional<std::string> server;
    std::optional<Reply> reply;
    std::string expected;
  };
  const std::string login_url = svc.base_url() + "/api/auth/login";
  // Each row fails at a different stage: connecting, building the URL, the status, decoding,
  // reading the body, or finding a non-empty string access_token.
  const Case cases[] = {
      {"closed port", dead_url, std::nullopt,
       "error sending request for url (" + dead_url + "/api/auth/login)"},
      {"unparsable url", "http://bad host", std::nullopt, "builder error"},
      {"401", std::nullopt, Reply::detail(401, "用户名或密码错误"), "账号或密码错误"},
      {"403", std::nullopt, Reply::detail(403, "账号正在审核中，请耐心等待"),
       "账号正在审核中，请耐心等待"},
      {"502", std::nullopt, raw(502, ""), "请求失败（HTTP 502）"},
      {"not json", std::nullopt, raw(200, "<html>"), std::string(kDecodeErrorText)},
      {"cut", std::nullopt, cut, "request or response body error for url (" + login_url + ")"},
      {"no token", std::nullopt, raw(200, R"({"username":"alice"})"),
       std::string(kMissingTokenText)},
      {"empty token", std::nullopt, raw(200, R"({"access_token":"","username":"alice"})"),
       std::string(kMissingTokenText)},
      {"number token", std::nullopt, raw(200, R"({"access_token":5})"),
       std::string(kMissingTokenText)},
      {"array", std::nullopt, raw(200, R"(["vt_1"])"), std::string(kMissingTokenText)},
      {"string", std::nullopt, raw(200, R"("vt_1")"), std::string(kMissingTokenText)},
      // Read strictly, as every other answer: nothing after the value, no byte-order mark, no
      // member given twice.
      {"NUL after the value", std::nullopt,
       raw(200, std::string(R"({"access_token":"vt_1"})") + std::string(1, '\0')),
       std::string(kDecodeErrorText)},
      {"byte-order mark", std::nullopt, raw(200, "\xEF\xBB\xBF{\"access_token\":\"vt_1\"}"),
       std::string(kDecodeErrorText)},
      {"repeated token", std::nullopt, raw(200, R"({"access_token":"","access_token":"vt_1"})"),
       std::string(kDecodeErrorText)},
  };
  // Valid JSON that is not an object with a non-empty string access_token gives the missing-token
  // text, not the decode error. That covers 5 as the token, an array and a bare string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a reply use the server argument instead and never reach the service.
    if (c.reply) svc.script("POST", "/api/auth/login", *c.reply);
    json args = {{"username", "alice"}, {"password", "secret99"}};
    if (c.server) args["server"] = *c.server;
    EXPECT_EQ(err("login", args.dump()), c.expected);
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(session(), session_before);
    EXPECT_EQ(open_db(), carol_db);
    // wait_for(0ms) being false means the old stream has not ended; the next line shows it is
    // still registered in state.
    EXPECT_FALSE(stream.wait_for(0ms));
    EXPECT_TRUE(state().stream_task.lock()->has_value());
  }
  // No row got far enough to create alice's cache file.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "cache" / "news_alice.db"));
}

// Only string members of the answer are used; the rest count as missing.
TEST_F(AccountCommandsTest, LoginTakesTheSessionFieldsFromTheAnswer) {
  start_signed_out();
  struct Case {
    const char* username_arg;
    const char* answer;
    std::string view;
  };
  const std::string base = svc.base_url();
  // A member counts only when it is a string, so display_name 7, username 5 and role true are
  // treated as absent, as is a null avatar_url. Extra members such as token_type are ignored.
  const Case cases[] = {
      // Without a "username" member the argument is stored as typed, spaces and all.
      {" bob ", R"({"access_token":"t1"})", session_text(base, true, " bob ", {}, {}, "")},
      {"bob",
       R"({"access_token":"t2","username":"Bob","display_name":7,"avatar_url":null,)"
       R"("role":"vip","token_type":"bearer"})",
       session_text(base, true, "Bob", {}, {}, "vip")},
      {"x",
       R"({"access_token":"t3","username":5,"display_name":"D","avatar_url":"/a.png",)"
       R"("role":true})",
       session_text(base, true, "x", "D", "/a.png", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    svc.script("POST", "/api/auth/login", raw(200, c.answer));
    EXPECT_EQ(ok("login", json{{"username", c.username_arg}, {"password", "p"}}.dump()), c.view);
    EXPECT_EQ(session(), c.view);
    // The file must hold the answer's access token and session fields that rebuild the same view.
    const Settings saved = load_settings(home.settings_path());
    EXPECT_EQ(saved.token, json::parse(c.answer).at("access_token").get<std::string>());
    EXPECT_EQ(session_text(saved.server_url, true, saved.username, saved.display_name,
                           saved.avatar_url, saved.role),
              c.view);
    // The cache file is named after the username in the view, so " bob " and "x" each get their
    // own file.
    const std::string username = json::parse(c.view).at("username").get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(message_db_path(home.data_dir(), username)));
  }
}

// The password sign-in purges the new user's cache by the retention setting; the ticket sign-in
// does not.
TEST_F(AccountCommandsTest, OnlyThePasswordSignInPurgesExpiredMessages) {
  add_alice();
  start_signed_out();
  struct Case {
    const char* command;
    std::int64_t days;
    std::vector<std::int64_t> kept;
  };
  // Message 1 is 40 days old and message 2 three days. Keeping 30 days, login deletes 1. With 0 it
  // deletes neither, so 0 turns purging off. A ticket sign-in with 30 keeps both.
  const Case cases[] = {
      {"login", 30, {2}},
      {"login", 0, {1, 2}},
      {"wechat_status", 30, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.days));
    {
      auto db = open_message_db(home.data_dir(), "alice");
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(upsert_messages(**db, {cached(1, days_ago(40)), cached(2, days_ago(3))}));
    }
    // Set only in memory just before the sign-in, which must take it from there.
    state().settings.lock()->cache_retention_days = c.days;
    if (c.command == std::string("login")) {
      ok("login", R"({"username":"alice","password":"secret99"})");
    } else {
      // The confirmed status carries a token object for alice, so wechat_status signs her in.
      svc.script("GET", "/api/auth/wechat/ticket/t",
                 raw(200, R"({"status":"confirmed","token":{"access_token":"vt_x",)"
                          R"("username":"alice"}})"));
      ok("wechat_status", R"({"ticket":"t"})");
    }
    std::vector<std::int64_t> kept;
    {
      // The slot must hold the database the sign-in opened.
      auto slot = state().db.lock();
      ASSERT_NE(slot->get(), nullptr);
      for (std::int64_t id : {1, 2}) {
        auto m = load_cached_message(**slot, id);
        ASSERT_TRUE(m) << m.error();
        // A deleted message loads as an empty result without an error, so only ids still present
        // are recorded.
        if (*m) kept.push_back(id);
      }
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// A preference set while a sign-in is half-way survives it.
TEST_F(AccountCommandsTest, LoginKeepsPreferencesChangedMeanwhile) {
  add_alice();
  start_signed_out();
  // Holding the cache slot stops the sign-in after the answer came and before it stores.
  HeldLock held_cache(state().db);
  // Runs on another thread because the sign-in will block on the held slot.
  std::future<CommandResult> login = std::async(std::launch::async, [&] {
    return call("login", R"({"username":"alice","password":"secret99"})");
  });
  // Waiting for the login request, then 200 ms more, gives the sign-in time to get its answer and
  // reach the held slot before the theme changes. The sleep is only a timing margin.
  ASSERT_TRUE(svc.wait_for_requests(1, 5s));
  std::this_thread::sleep_for(200ms);
  // Saved while the sign-in is paused; the test requires the sign-in's later store to keep it.
  ok("set_theme", R"({"theme":"gold"})");
  held_cache.release();
  const CommandResult r = login.get();
  ASSERT_TRUE(r) << r.error();
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.theme, "gold");
  EXPECT_EQ(saved.username, "alice");
  EXPECT_FALSE(saved.token.empty());
  // Memory and file must agree once the sign-in is done.
  EXPECT_EQ(*state().settings.lock(), saved);
}

TEST_F(AccountCommandsTest, LoginWhoseSaveFailsKeepsTheOldSessionInMemory) {
  add_alice();
  store_settings(svc.base_url(), "old-token", "carol");
  start();
  MessageDb* carol_db = open_db();
  const std::string session_before = session();
  // The settings save now fails with an OS error, so the sign-in fails after the service accepted
  // it.
  block_settings_file();
  const std::string e = err("login", R"({"username":"alice","password":"secret99"})");
  EXPECT_NE(e.find("os error"), std::string::npos) << e;
  // Unlike a profile update, a failed login save also leaves the in-memory session as it was.
  EXPECT_EQ(session(), session_before);
  // The old session goes on with its own cache; the new user's file was made on the way.
  EXPECT_EQ(open_db(), carol_db);
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "cache" / "news_alice.db"));
}

// A cache never keeps the user out: the sign-in goes through and the session runs without one.
TEST_F(AccountCommandsTest, LoginWhoseCacheCannotOpenSignsInWithoutACache) {
  add_alice();
  store_settings(svc.base_url(), "old-token", "carol");
  start();
  const TaskHandle stream = fake_stream();
  // A folder where alice's cache file belongs.
  std::filesystem::create_directories(home.data_dir() / "cache" / "news_alice.db" / "x");
  ok("login", R"({"username":"alice","password":"secret99"})");
  // The old session's stream ends even though no cache opened for the new one.
  EXPECT_TRUE(stream.wait_for(5s));
  // No database is held, and cache_info answers with an error member instead of failing.
  EXPECT_EQ(open_db(), nullptr);
  EXPECT_EQ(load_settings(home.settings_path()).username, "alice");
  EXPECT_EQ(json::parse(session()).at("username"), "alice");
  EXPECT_TRUE(json::parse(ok("cache_info")).contains("error"));
}

// ---- WeChat -------------------------------------------------------------------------------------

// The whole mock flow against the service: ticket, pending poll, confirmation, signing poll.
TEST_F(AccountCommandsTest, WechatTicketSignInSignsInThroughTheStatusPoll) {
  start_signed_out();
  const json ticket = json::parse(ok("create_wechat_ticket"));
  const std::string t = ticket.at("ticket").get<std::string>();
  EXPECT_EQ(ticket.at("purpose"), "login");
  EXPECT_EQ(ticket.at("mock"), true);
  const std::string args = json{{"ticket", t}}.dump();

  // Before confirmation the poll answers pending with no session, and no token is stored.
  EXPECT_EQ(ok("wechat_status", args),
            R"({"status":"pending","detail":null,"session":null,"has_password":false,)"
            R"("wechat_bound":false})");
  EXPECT_TRUE(state().settings.lock()->token.empty());

  EXPECT_EQ(ok("wechat_mock_confirm", json{{"ticket", t}, {"nickname", "阿明"}}.dump()), "null");
  const std::string view = ok("wechat_status", args);
  const std::string user = "wx_100001";
  // The confirmed poll carries the session of the service's account for this ticket, wx_100001
  // with role reader, and reports WeChat bound.
  EXPECT_EQ(view, R"({"status":"confirmed","detail":null,"session":)" +
                      session_text(svc.base_url(), true, user, "阿明", {}, "reader") +
                      R"(,"has_password":false,"wechat_bound":true})");
  const Settings saved = load_settings(home.settings_path());
  EXPECT_TRUE(saved.token.starts_with("vt_"));
  EXPECT_EQ(saved.username, user);
  EXPECT_EQ(saved.server_url, svc.base_url());
  // The theme survives from the fixture's settings, so only session fields were replaced.
  EXPECT_EQ(saved.theme, "ocean");
  EXPECT_NE(open_db(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "cache" / ("news_" + user + ".db")));
  EXPECT_NE(ok("get_me").find(R"("wechat_bound":true)"), std::string::npos);
}

// A token in the status answer signs in whatever the status says; an empty one fails and stores
// nothing.
TEST_F(AccountCommandsTest, WechatStatusSignsInOnAnyTokenAndRefusesAnEmptyOne) {
  add_alice();
  store_settings(svc.base_url(), "old-token", "carol");
  start();
  const TaskHandle stream = fake_stream();
  MessageDb* carol_db = open_db();
  const std::string before = settings_text();
  // Three token objects without a non-empty access_token: empty, empty text and absent. Each must
  // leave file, cache and stream as they were.
  for (const char* answer : {R"({"status":"confirmed","token":{}})",
                             R"({"status":"confirmed","token":{"access_token":"","username":"d"}})",
                             R"({"status":"confirmed","token":{"username":"d"}})"}) {
    SCOPED_TRACE(answer);
    svc.script("GET", "/api/auth/wechat/ticket/t", raw(200, answer));
    EXPECT_EQ(err("wechat_status", R"({"ticket":"t"})"), kMissingTokenText);
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(open_db(), carol_db);
    EXPECT_TRUE(state().stream_task.lock()->has_value());
  }

  // The status is pending, yet the token signs dave in: a token alone decides.
  svc.script("GET", "/api/auth/wechat/ticket/t",
             raw(200, R"({"status":"pending","token":{"access_token":"vt_d","username":"dave",)"
                      R"("display_name":null,"role":"r","has_password":true}})"));
  // has_password comes from the token payload, and the session carries role r with no display name
  // or avatar.
  EXPECT_EQ(ok("wechat_status", R"({"ticket":"t"})"),
            R"({"status":"pending","detail":null,"session":)" +
                session_text(svc.base_url(), true, "dave", {}, {}, "r") +
                R"(,"has_password":true,"wechat_bound":false})");
  EXPECT_TRUE(stream.wait_for(5s));
  // The old stream task both ended and was taken out of state.
  EXPECT_FALSE(state().stream_task.lock()->has_value());
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.token, "vt_d");
  EXPECT_EQ(saved.username, "dave");
  // The payload's null display name and missing avatar replace the old session's values.
  EXPECT_EQ(saved.display_name, std::nullopt);
  EXPECT_EQ(saved.avatar_url, std::nullopt);
  EXPECT_EQ(saved.theme, "ocean");
  // The cache switched from carol's database to a new one.
  EXPECT_NE(open_db(), carol_db);
}

TEST_F(AccountCommandsTest, WechatBindTicketAndUnbindAgainstTheService) {
  start_signed_in();
  const json ticket = json::parse(ok("create_wechat_bind_ticket"));
  EXPECT_EQ(ticket.at("purpose"), "bind");
  const std::string t = ticket.at("ticket").get<std::string>();
  // Confirming the bind ticket links WeChat to alice on the service.
  EXPECT_EQ(ok("wechat_mock_confirm", json{{"ticket", t}}.dump()), "null");
  // A bind ticket's status carries no token: the session stays.
  const json status = json::parse(ok("wechat_status", json{{"ticket", t}}.dump()));
  EXPECT_EQ(status.at("status"), "confirmed");
  EXPECT_TRUE(status.at("session").is_null());
  EXPECT_EQ(state().settings.lock()->token, token);

  // The service's detail for a wrong password comes back as the error text.
  EXPECT_EQ(err("unbind_wechat", R"({"password":"wrong"})"), "密码错误");
  const json profile = json::parse(ok("unbind_wechat", R"({"password":"secret99"})"));
  EXPECT_EQ(profile.at("wechat_bound"), false);
  // The service's profile replaced the stored one.
  EXPECT_EQ(session(),
            session_text(svc.base_url(), true, "alice", "爱丽丝", "/avatars/a.png", "member"));
}

// ---- profile commands ---------------------------------------------------------------------------

// Each profile-returning command answers the profile and stores its role, display name and
// avatar, and nothing else.
TEST_F(AccountCommandsTest, ProfileCommandsAnswerAndStoreTheProfile) {
  start_signed_in();
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
  };
  // Every route answers the same kProfileAnswer, so every row expects the same stored session.
  const Case cases[] = {
      {"get_me", "{}", "GET", "/api/auth/me"},
      {"update_profile", R"({"displayName":"新名"})", "PATCH", "/api/auth/me"},
      {"bind_phone", R"({"phone":"13800000000","smsCode":"1"})", "POST", "/api/auth/bind-phone"},
      {"unbind_phone", "{}", "POST", "/api/auth/unbind-phone"},
      {"unbind_wechat", "{}", "POST", "/api/auth/unbind-wechat"},
      {"upload_avatar", R"({"bytes":[1],"filename":"a.png","mime":"image/png"})", "POST",
       "/api/avatars"},
  };
  const std::string stored = session_text(svc.base_url(), true, "alice", "新名", "/n.png", "vip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Reset before each row, so a stored 新名 proves this command wrote it, not the one before.
    state().settings.lock()->display_name = "Old";
    svc.script(c.method, c.path, raw(200, kProfileAnswer));
    // The answer is the profile serialised again in its member order; ordered_json keeps that
    // order for the comparison.
    EXPECT_EQ(ok(c.command, c.args), ordered_json::parse(kProfileAnswer).dump());
    EXPECT_EQ(session(), stored);
    const Settings saved = load_settings(home.settings_path());
    EXPECT_EQ(saved, *state().settings.lock());
    // Token and theme come through untouched: only role, display name and avatar are taken from
    // the profile.
    EXPECT_EQ(saved.token, token);
    EXPECT_EQ(saved.theme, "ocean");
  }
}

// What a 2xx profile answer stores, and that an unreadable one stores nothing.
TEST_F(AccountCommandsTest, ProfileAnswersAreReadStrictly) {
  start_signed_in();
  struct Case {
    const char* body;
    std::optional<std::string> result;  // none: the decode error
  };
  // [7,"bob"] fills id and username in member order and leaves the rest at defaults, so the
  // expected view is kEmptyProfile with those two set.
  const std::string array_profile = [] {
    ordered_json j = ordered_json::parse(kEmptyProfile);
    j["id"] = 7;
    j["username"] = "bob";
    return j.dump();
  }();
  // Decode errors: a string id, an empty body, an object inside the array, fourteen items for
  // thirteen members, a fractional vip_days_left, a null role, a repeated id, and text after the
  // value. Unknown members are ignored, and null is accepted where a member is optional.
  const Case cases[] = {
      {"{}", kEmptyProfile},
      {R"({"nickname":"x","vip_days_left":null})", kEmptyProfile},
      {R"([7,"bob"])", array_profile},
      {R"({"id":"1"})", std::nullopt},
      {"", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"([0,"",null,null,"",null,false,"",null,null,false,false,"",1])", std::nullopt},
      {R"({"vip_days_left":1.5})", std::nullopt},
      {R"({"role":null})", std::nullopt},
      {R"({"id":1,"id":1})", std::nullopt},
      {R"({} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      // Old values go into both memory and file, so a success must clear display name and avatar
      // and a failure must leave them.
      auto s = state().settings.lock();
      s->display_name = "Old";
      s->avatar_url = "/old.png";
      s->role = "old";
      ASSERT_TRUE(save_settings(home.settings_path(), *s));
    }
    const std::string before = settings_text();
    svc.script("GET", "/api/auth/me", raw(200, c.body));
    if (c.result) {
      EXPECT_EQ(ok("get_me"), *c.result);
      const json p = json::parse(*c.result);
      const Settings saved = load_settings(home.settings_path());
      EXPECT_EQ(saved.role, p.at("role").get<std::string>());
      EXPECT_EQ(saved.display_name, std::nullopt);
      EXPECT_EQ(saved.avatar_url, std::nullopt);
      // The session's username stays alice even when the profile says bob.
      EXPECT_EQ(session(), session_text(svc.base_url(), true, "alice", {}, {}, saved.role));
    } else {
      EXPECT_EQ(err("get_me"), kDecodeErrorText);
      EXPECT_EQ(settings_text(), before);
      EXPECT_EQ(session(), session_text(svc.base_url(), true, "alice", "Old", "/old.png", "old"));
    }
  }
}

TEST_F(AccountCommandsTest, ProfileWhoseSaveFailsIsStillInMemory) {
  start_signed_in();
  block_settings_file();
  // The save fails, so the command reports the OS error.
  const std::string e = err("update_profile", R"({"displayName":"新名字"})");
  EXPECT_NE(e.find("os error"), std::string::npos) << e;
  // The new display name stays in memory although the file could not be written, the opposite of a
  // failed login save. Avatar and role are the service's values for alice.
  EXPECT_EQ(session(),
            session_text(svc.base_url(), true, "alice", "新名字", "/avatars/a.png", "member"));
}

// Registration, codes, phone binding and passwords against the service's own rules.
TEST_F(AccountCommandsTest, AccountWalkAgainstTheService) {
  start_signed_out();
  EXPECT_EQ(ok("public_config"),
            R"({"register_enabled":true,"sms_required":false,"sms_resend_seconds":60})");
  // Sending with no purpose asks for a registration code; the test service then accepts 123456
  // here and in the later steps.
  EXPECT_EQ(ok("send_sms", R"({"phone":"13900000001"})"),
            R"({"sent":true,"sms_required":false,"resend_seconds":60,"detail":null})");
  // The padded username and display name come out stripped on the service's account, and the
  // padded code is accepted after stripping.
  EXPECT_EQ(ok("register_account",
               R"({"username":" carol\u3000","password":"pass123","phone":"13900000001",)"
               R"("smsCode":" 123456 ","displayName":" 卡罗 "})"),
            R"({"username":"carol","status":"active","review_required":false,)"
            R"("message":"注册成功"})");
  // Registering signs no one in.
  EXPECT_TRUE(state().settings.lock()->token.empty());
  EXPECT_EQ(svc.user("carol")->display_name, "卡罗");
  EXPECT_TRUE(svc.user("carol")->phone_verified);

  ok("send_sms", R"({"phone":"13900000001","purpose":"reset"})");
  EXPECT_EQ(err("reset_password", R"({"phone":"13900000001","smsCode":"000000",)"
                                  R"("newPassword":"newpass1"})"),
            "验证码错误或已过期");
  EXPECT_EQ(ok("reset_password", R"({"phone":"13900000001","smsCode":"123456",)"
                                 R"("newPassword":"newpass1"})"),
            "null");
  // After the reset the old password is refused and the new one signs in.
  EXPECT_EQ(err("login", R"({"username":"carol","password":"pass123"})"), "账号或密码错误");
  ok("login", R"({"username":"carol","password":"newpass1"})");

  // Left out, the old password is not sent, and this service refuses with its own text.
  EXPECT_EQ(err("change_password", R"({"newPassword":"newpass2"})"), "请输入原密码");
  EXPECT_EQ(ok("change_password", R"({"oldPassword":"newpass1","newPassword":"newpass2"})"),
            "null");
  EXPECT_EQ(json::parse(ok("unbind_phone", R"({"password":"newpass2"})")).at("phone"), nullptr);
  ok("send_sms", R"({"phone":"13900000002","purpose":"bind"})");
  const json bound = json::parse(ok("bind_phone", R"({"phone":"13900000002","smsCode":"123456"})"));
  EXPECT_EQ(bound.at("phone"), "13900000002");
  EXPECT_EQ(bound.at("phone_verified"), true);
  // update_profile sends the name unstripped; the service trims it, and the stored display name
  // follows the answer.
  const json renamed = json::parse(ok("update_profile", R"({"displayName":"  C  "})"));
  EXPECT_EQ(renamed.at("display_name"), "C");
  EXPECT_EQ(load_settings(home.settings_path()).display_name, "C");
  // Empty arguments send a null display name, which clears it both in the answer and in the file.
  const json cleared = json::parse(ok("update_profile", "{}"));
  EXPECT_EQ(cleared.at("display_name"), nullptr);
  EXPECT_EQ(load_settings(home.settings_path()).display_name, std::nullopt);
}

// ---- avatar -------------------------------------------------------------------------------------

// The one part of the form: name "file", the file name, the parsed MIME type and the bytes.
TEST_F(AccountCommandsTest, AvatarGoesOutAsOneMultipartFilePart) {
  start_signed_in();
  struct Case {
    const char* args;
    std::string filename;
    std::string mime;
    std::string bytes;
  };
  // MIME type, subtype and parameter names are lowercased, but a parameter value keeps its case.
  // Empty bytes and an empty file name still go out as a part. The bytes arrive as given, NUL and
  // 0xFF included.
  const Case cases[] = {
      {R"({"bytes":[137,80,78,71,0,255],"filename":"me.png","mime":"IMAGE/PNG"})", "me.png",
       "image/png", std::string("\x89PNG\0\xff", 6)},
      {R"({"bytes":[1,2],"filename":"头像.gif","mime":"Image/GIF; Charset=UTF-8"})", "头像.gif",
       "image/gif; charset=UTF-8", "\x01\x02"},
      {R"({"bytes":[],"filename":"","mime":"image/webp"})", "", "image/webp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    svc.clear_requests();
    svc.script("POST", "/api/avatars", raw(200, kProfileAnswer));
    ok("upload_avatar", c.args);
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/avatars");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    const std::string type = r.header("Content-Type");
    // The boundary is whatever follows this prefix; the body is then checked byte for byte against
    // it.
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(r.body, "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                          c.filename + "\"\r\nContent-Type: " + c.mime + "\r\n\r\n" + c.bytes +
                          "\r\n--" + boundary + "--\r\n");
  }

  // The service takes the picture and answers the profile with its address, which is stored.
  const json profile = json::parse(
      ok("upload_avatar", R"({"bytes":[71,73,70],"filename":"a.gif","mime":"Image/Gif"})"));
  // The service records what it received: bytes 71, 73, 70 arrive as "GIF", and the type is
  // lowercased.
  const std::vector<AvatarUpload> uploads = svc.avatar_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "a.gif");
  EXPECT_EQ(uploads[0].content_type, "image/gif");
  EXPECT_EQ(uploads[0].bytes, "GIF");
  // The profile's avatar_url is the address the service gave this upload, and it becomes the
  // stored avatar.
  EXPECT_EQ(profile.at("avatar_url"), uploads[0].url);
  EXPECT_EQ(session(),
            session_text(svc.base_url(), true, "alice", "爱丽丝", uploads[0].url, "member"));
  EXPECT_EQ(load_settings(home.settings_path()).avatar_url, uploads[0].url);
}

TEST_F(AccountCommandsTest, AvatarWithAnUnreadableMimeTypeIsABuilderError) {
  start_signed_in();
  const std::string before = settings_text();
  // Rejected forms: empty, no slash, an empty type or subtype, a parameter without "=", and text
  // after the subtype with no semicolon.
  for (const char* mime : {"", "png", "/png", "image/", "image/png; x", "image/png x"}) {
    SCOPED_TRACE(mime);
    const std::string args = json{{"bytes", {1}}, {"filename", "a.png"}, {"mime", mime}}.dump();
    EXPECT_EQ(err("upload_avatar", args), "builder error");
  }
  // None of them reached the service or changed the stored settings.
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(settings_text(), before);
}

}  // namespace
}  // namespace velmora::testing

// The texts a page sees for the service's refusals.

#include "app/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using Kind = HttpError::Kind;

// One row of the table: a response status and body, whether collecting the body failed, and the
// text the page should show.
struct ErrorTextCase {
  const char* name;
  long status;
  std::string body;
  // When true, body_error is set with kind kBody. The body then counts as empty even if it holds
  // valid JSON.
  bool body_failed;
  std::string expected;
};

// The rows show the rules in order. Status 401 always gives kSessionExpiredText. Otherwise, a
// single top-level object, with only white space around it, whose "detail" is a string gives that
// string, even an empty one, and invalid UTF-8 bytes become U+FFFD. Every other body gives the
// fallback carrying the status number, e.g. 422 yields 请求失败（HTTP 422）.
TEST(ResponseErrorText, FollowsStatusThenDetailThenFallback) {
  const std::string expired(kSessionExpiredText);
  const std::vector<ErrorTextCase> cases = {
      {"401 ignores its detail", 401, R"({"detail":"token bad"})", false, expired},
      {"401 with no body", 401, "", false, expired},
      {"string detail", 400, R"({"detail":"用户名已存在"})", false, "用户名已存在"},
      {"empty detail", 400, R"({"detail":""})", false, ""},
      {"white space around", 409, " \r\n\t{\"detail\":\"x\"} \n", false, "x"},
      {"other members kept out", 400, R"({"code":7,"detail":"d","x":[1]})", false, "d"},
      {"array detail", 422, R"({"detail":[{"msg":"bad"}]})", false, "请求失败（HTTP 422）"},
      {"number detail", 400, R"({"detail":5})", false, "请求失败（HTTP 400）"},
      {"null detail", 400, R"({"detail":null})", false, "请求失败（HTTP 400）"},
      {"object detail", 400, R"({"detail":{"a":"b"}})", false, "请求失败（HTTP 400）"},
      {"no detail", 404, R"({"message":"x"})", false, "请求失败（HTTP 404）"},
      {"not an object", 400, R"("detail")", false, "请求失败（HTTP 400）"},
      {"HTML page", 502, "<html><body>Bad Gateway</body></html>", false, "请求失败（HTTP 502）"},
      {"empty body", 502, "", false, "请求失败（HTTP 502）"},
      {"text after the value", 400, R"({"detail":"x"} trailing)", false, "请求失败（HTTP 400）"},
      {"second value", 400, R"({"detail":"x"}{})", false, "请求失败（HTTP 400）"},
      {"invalid UTF-8 in detail", 400, "{\"detail\":\"a\xFF\x62\"}", false,
       "a\xEF\xBF\xBD"
       "b"},
      {"uncollected body counts as empty", 500, R"({"detail":"x"})", true, "请求失败（HTTP 500）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    if (c.body_failed) response.body_error = HttpError{Kind::kBody, "http://h/"};
    EXPECT_EQ(response_error_text(response), c.expected);
  }
}

}  // namespace
}  // namespace velmora

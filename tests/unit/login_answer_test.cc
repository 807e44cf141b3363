// The password sign-in's answer goes through the strict reader like every other answer; only its
// members' types are lenient (a member of another type counts as missing).

#include <gtest/gtest.h>

#include <string>

#include "core/records/account.h"

namespace velmora {
namespace {

// Every body here must decode, non-object bodies included: an array, a number, a string or null
// gives an answer with every member empty. A known member holding null or another type becomes
// nullopt instead of failing, and an unknown member may appear twice.
TEST(LoginAnswer, TakesTheStringMembersAndIgnoresTheRest) {
  struct Case {
    std::string body;
    LoginAnswer answer;
  };
  const Case cases[] = {
      {R"({"access_token":"t","username":"u","display_name":"D","avatar_url":"/a.png",)"
       R"("role":"r","token_type":"bearer","extra":{"x":[1,2]}})",
       {"t", "u", "D", "/a.png", "r"}},
      {R"({"access_token":"t","display_name":7,"avatar_url":null,"role":["r"]})",
       {"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({})", {}},
      {" \n[1,2,3]\t", {}},
      {"123", {}},
      {R"("access_token")", {}},
      {"null", {}},
      {R"({"extra":1,"extra":2,"access_token":"t"})",
       {"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  // ASSERT stops at the first body that fails to decode, before *r is read, and prints that body
  // to name the case.
  for (const Case& c : cases) {
    const auto r = decode_login_answer(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.answer) << c.body;
  }
}

TEST(LoginAnswer, RefusesWhatTheOtherAnswersRefuse) {
  // Each is refused: a NUL after valid text, a byte order mark, an invalid UTF-8 byte, a lone
  // surrogate escape, trailing text or a trailing comma, an empty body, a known member given twice
  // (even with another type), and arrays nested 200 deep although balanced.
  const std::string refused[] = {
      std::string("123\0", 4),
      std::string(R"({"access_token":"t"})") + std::string(1, '\0'),
      "\xEF\xBB\xBF{\"access_token\":\"t\"}",
      R"({"access_token":"t","access_token":"u"})",
      R"({"role":"a","role":7})",
      "{\"access_token\":\"\xFF\"}",
      R"({"access_token":"\ud800"})",
      R"({"access_token":"t"} {})",
      R"({"access_token":"t",})",
      "",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& body : refused) {
    // Every refusal yields the same fixed text; substr keeps the 400-character nesting case short
    // in the log.
    EXPECT_EQ(decode_login_answer(body),
              std::unexpected(std::string("error decoding response body")))
        << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace velmora

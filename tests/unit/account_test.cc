/*
 * Table-driven checks of how account-related records decode from response bodies and how they are
 * written back as JSON. check_decoding runs each case through the given decoder and expects either
 * an equal record or the fixed decode error text. The cases require that each record reads as an
 * object or as an array of its members in order, and that absent members take the record's own
 * defaults. Null is allowed only for optional members, and duplicates, wrong types, trailing text
 * and too many array values fail. The writing tests require every member written, with absent
 * optionals as null, and round trips that give back an equal record.
 */
#include "core/records/account.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/decode.h"

namespace velmora {
namespace {

// Every failing body must give exactly this text, whatever made it fail.
constexpr std::string_view kDecodeError = "error decoding response body";

// One decoding case of any record: the body and the record it gives, or none for a body that
// must fail with the decode error text.
template <class R>
struct DecodeCase {
  const char* name;
  std::string_view body;
  std::optional<R> expected;
};

template <class R, class Decode>
void check_decoding(const std::vector<DecodeCase<R>>& cases, Decode decode) {
  // An ASSERT failure returns from this helper, so the cases after it go unchecked. SCOPED_TRACE
  // names the case in each message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::expected<R, std::string> got = decode(c.body);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error(), kDecodeError);
    }
  }
}

// Every member is set away from its default, so a member that failed to decode would make the
// comparison fail.
UserProfile full_profile() {
  UserProfile p;
  p.id = 12;
  p.username = "bob";
  p.display_name = "\u9C8D\u52C3";
  p.avatar_url = "https://example.org/a.png";
  p.role = "vip";
  p.phone = "13800000000";
  p.phone_verified = true;
  p.vip_status = "active";
  p.vip_days_left = 30;
  p.vip_expires_at = "2025-01-01";
  p.has_password = true;
  p.wechat_bound = true;
  p.created_at = "2024-01-01T00:00:00Z";
  return p;
}

// Holds the same values as full_profile, in member order; the non-ASCII display name is an
// ordinary literal placed between the raw strings.
constexpr std::string_view kFullProfile =
    R"({"id":12,"username":"bob","display_name":")"
    "\u9C8D\u52C3"
    R"(","avatar_url":"https://example.org/a.png","role":"vip","phone":"13800000000",)"
    R"("phone_verified":true,"vip_status":"active","vip_days_left":30,)"
    R"("vip_expires_at":"2025-01-01","has_password":true,"wechat_bound":true,)"
    R"("created_at":"2024-01-01T00:00:00Z"})";

TEST(UserProfileRecord, Decoding) {
  UserProfile id_and_name;
  id_and_name.id = 5;
  id_and_name.username = "bob";
  UserProfile with_display;
  // Set to empty text rather than left absent, to show that "" and null decode differently.
  with_display.display_name = "";
  // The array form fills members in declaration order, so [5,"bob"] sets id and username. The
  // profile has thirteen members, so fourteen values are refused. Null is taken by optional
  // members such as vip_days_left and display_name, but refused for role.
  check_decoding<UserProfile>(
      {
          {"empty object", "{}", UserProfile{}},
          {"full object", kFullProfile, full_profile()},
          {"array of an integer and a string", R"([5,"bob"])", id_and_name},
          {"unknown member skipped", R"({"nickname":{"x":[1]},"id":5,"username":"bob"})",
           id_and_name},
          {"vip_days_left null", R"({"vip_days_left":null})", UserProfile{}},
          {"display_name null", R"({"display_name":null})", UserProfile{}},
          {"display_name empty", R"({"display_name":""})", with_display},
          {"white space around", " \n{}\t ", UserProfile{}},
          {"id as string", R"({"id":"5"})", std::nullopt},
          {"empty body", "", std::nullopt},
          {"array of profiles", R"([{"id":1}])", std::nullopt},
          {"fourteen array values",
           R"([0,"",null,null,"",null,false,"",null,null,false,false,"",0])", std::nullopt},
          {"vip_days_left fraction", R"({"vip_days_left":1.5})", std::nullopt},
          {"role null", R"({"role":null})", std::nullopt},
          {"phone_verified as number", R"({"phone_verified":1})", std::nullopt},
          {"member twice", R"({"id":1,"id":2})", std::nullopt},
          {"text after the value", "{} {}", std::nullopt},
          {"null body", "null", std::nullopt},
      },
      decode_body<UserProfile>);
}

TEST(UserProfileRecord, WritingListsEveryMember) {
  UserProfile no_phone = full_profile();
  no_phone.phone.reset();
  no_phone.vip_days_left.reset();
  // A reset optional is still written, as null, rather than left out. The default record shows
  // every default value.
  EXPECT_EQ(write_user_profile(no_phone),
            R"({"id":12,"username":"bob","display_name":")"
            "\u9C8D\u52C3"
            R"(","avatar_url":"https://example.org/a.png","role":"vip","phone":null,)"
            R"("phone_verified":true,"vip_status":"active","vip_days_left":null,)"
            R"("vip_expires_at":"2025-01-01","has_password":true,"wechat_bound":true,)"
            R"("created_at":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(write_user_profile(UserProfile{}),
            R"({"id":0,"username":"","display_name":null,"avatar_url":null,"role":"",)"
            R"("phone":null,"phone_verified":false,"vip_status":"","vip_days_left":null,)"
            R"("vip_expires_at":null,"has_password":false,"wechat_bound":false,"created_at":""})");
  // Writing then decoding must give back an equal record for a full, a partly empty and a default
  // profile.
  for (const UserProfile& p : {full_profile(), no_phone, UserProfile{}}) {
    EXPECT_EQ(decode_body<UserProfile>(write_user_profile(p)), p);
  }
}

TEST(WxTicketRecord, DecodingAndWriting) {
  // Six members in declaration order, the same order the array form below uses.
  WxTicket full{"t1", "login", 300, "https://example.org/qr.png", "https://example.org/qr", true};
  check_decoding<WxTicket>(
      {
          {"empty object", "{}", WxTicket{}},
          {"full object",
           R"({"ticket":"t1","purpose":"login","expires_in":300,)"
           R"("qr_image_url":"https://example.org/qr.png","qr_page_url":"https://example.org/qr",)"
           R"("mock":true})",
           full},
          {"array form",
           R"(["t1","login",300,"https://example.org/qr.png","https://example.org/qr",true])",
           full},
          {"expires_in as string", R"({"expires_in":"300"})", std::nullopt},
          {"member twice", R"({"ticket":"a","ticket":"a"})", std::nullopt},
          {"seven array values", R"(["","",0,null,"",false,1])", std::nullopt},
          {"qr_page_url null", R"({"qr_page_url":null})", std::nullopt},
      },
      decode_body<WxTicket>);

  // A default ticket writes qr_image_url as null, so that member is optional. qr_page_url is
  // written as text, and a null for it is refused above.
  EXPECT_EQ(json::to_json(WxTicket{}),
            R"({"ticket":"","purpose":"","expires_in":0,"qr_image_url":null,"qr_page_url":"",)"
            R"("mock":false})");
  EXPECT_EQ(decode_body<WxTicket>(json::to_json(full)), full);
}

TEST(WxStatusRecord, Decoding) {
  TokenPayload token{"tok", "bob", std::nullopt, "https://example.org/a.png", "user", true, false};
  WxStatus signed_in{"confirmed", "login", 10, token, "ok"};
  // empty_token holds a token that is present but default, which differs from a status with no
  // token at all.
  WxStatus empty_token;
  empty_token.token = TokenPayload{};
  WxStatus pending;
  pending.status = "pending";
  // A null token and a missing one both give no token. An unknown member inside the token is
  // skipped. The token has seven members, so eight array values fail.
  check_decoding<WxStatus>(
      {
          {"empty object", "{}", WxStatus{}},
          {"token null", R"({"status":"pending","token":null})", pending},
          {"no token member", R"({"status":"pending"})", pending},
          {"empty token object", R"({"token":{}})", empty_token},
          {"full answer",
           R"({"status":"confirmed","purpose":"login","expires_in":10,"token":{)"
           R"("access_token":"tok","username":"bob","display_name":null,)"
           R"("avatar_url":"https://example.org/a.png","role":"user","has_password":true,)"
           R"("wechat_bound":false,"extra":1},"detail":"ok"})",
           signed_in},
          {"token in array form",
           R"(["confirmed","login",10,["tok","bob",null,"https://example.org/a.png","user",)"
           R"(true,false],"ok"])",
           signed_in},
          {"token as text", R"({"token":"tok"})", std::nullopt},
          {"access_token null", R"({"token":{"access_token":null}})", std::nullopt},
          {"token member twice in the token", R"({"token":{"role":"a","role":"a"}})", std::nullopt},
          {"eight token values", R"({"token":["","",null,null,"",false,false,1]})", std::nullopt},
          {"detail as number", R"({"detail":1})", std::nullopt},
          {"status null", R"({"status":null})", std::nullopt},
      },
      decode_body<WxStatus>);
}

TEST(WxStatusRecord, TokenReaderAtTheCursor) {
  struct Case {
    std::string_view text;
    bool ok;
    std::optional<TokenPayload> token;
  };
  TokenPayload with_token;
  with_token.access_token = "t";
  const std::vector<Case> cases = {
      {"null", true, std::nullopt},
      {"  {}", true, TokenPayload{}},
      {R"({"access_token":"t"})", true, with_token},
      {R"(["t"])", true, with_token},
      {"5", false, std::nullopt},
      {"nul", false, std::nullopt},
      {R"({"access_token":1})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    json::Cursor cursor(c.text);
    // out starts as a stale token, so each case shows the reader replacing it: null leaves
    // nullopt, and {} leaves a default token.
    std::optional<TokenPayload> out = TokenPayload{"stale", "", {}, {}, "", false, false};
    ASSERT_EQ(json::Codec<std::optional<TokenPayload>>::read(cursor, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.token);
      // at_end confirms the reader used up the whole text, leading blanks included.
      EXPECT_TRUE(cursor.at_end());
    }
  }
}

TEST(RegistrationRecords, DecodingWithTheirOwnDefaults) {
  // Absent members take per-record defaults: sms_required and register_enabled start true, and
  // sms_resend_seconds starts at 60. A short array fills its leading members and leaves the rest
  // at these defaults, so [false] changes only register_enabled.
  check_decoding<RegisterResult>(
      {
          {"empty object", "{}", RegisterResult{"", "", false, ""}},
          {"full object",
           R"({"username":"bob","status":"pending","review_required":true,"message":"wait"})",
           RegisterResult{"bob", "pending", true, "wait"}},
          {"unknown access token dropped", R"({"access_token":"secret","username":"bob"})",
           RegisterResult{"bob", "", false, ""}},
          {"message null", R"({"message":null})", std::nullopt},
          {"five array values", R"(["","",false,"",1])", std::nullopt},
          {"empty body", "", std::nullopt},
      },
      decode_body<RegisterResult>);

  // Integer members refuse any number written with a fraction, even 60.0. Negative values come
  // through unchanged.
  check_decoding<SmsSendResult>(
      {
          {"empty object", "{}", SmsSendResult{false, true, 0, std::nullopt}},
          {"detail null", R"({"sent":true,"detail":null})",
           SmsSendResult{true, true, 0, std::nullopt}},
          {"full object",
           R"({"sent":true,"sms_required":false,"resend_seconds":-1,"detail":"sent"})",
           SmsSendResult{true, false, -1, "sent"}},
          {"resend_seconds fraction", R"({"resend_seconds":60.0})", std::nullopt},
          {"sms_required null", R"({"sms_required":null})", std::nullopt},
      },
      decode_body<SmsSendResult>);

  check_decoding<PublicConfig>(
      {
          {"empty object", "{}", PublicConfig{true, false, 60}},
          {"negative seconds passed on", R"({"sms_resend_seconds":-1})",
           PublicConfig{true, false, -1}},
          {"array of one value", "[false]", PublicConfig{false, false, 60}},
          {"empty array", "[]", PublicConfig{true, false, 60}},
          {"seconds as fraction", R"({"sms_resend_seconds":90.5})", std::nullopt},
          {"array of four values", "[true,false,60,1]", std::nullopt},
          {"register_enabled null", R"({"register_enabled":null})", std::nullopt},
      },
      decode_body<PublicConfig>);
}

TEST(RegistrationRecords, WrittenWithEveryMember) {
  // Written forms keep the declared member order and include defaults, with detail as null when
  // absent.
  EXPECT_EQ(json::to_json(RegisterResult{}),
            R"({"username":"","status":"","review_required":false,"message":""})");
  EXPECT_EQ(json::to_json(SmsSendResult{}),
            R"({"sent":false,"sms_required":true,"resend_seconds":0,"detail":null})");
  EXPECT_EQ(json::to_json(SmsSendResult{true, false, -5, "d"}),
            R"({"sent":true,"sms_required":false,"resend_seconds":-5,"detail":"d"})");
  EXPECT_EQ(json::to_json(PublicConfig{}),
            R"({"register_enabled":true,"sms_required":false,"sms_resend_seconds":60})");
}

TEST(WechatConfigRecord, DecodingAndWriting) {
  // Flags must be JSON booleans: 1 and null are refused, as is a repeated member.
  check_decoding<WechatConfig>(
      {
          {"empty object", "{}", WechatConfig{false, false, false}},
          {"one flag", R"({"enabled":true})", WechatConfig{true, false, false}},
          {"array form", "[true,true,true]", WechatConfig{true, true, true}},
          {"flag as number", R"({"mock":1})", std::nullopt},
          {"flag null", R"({"official":null})", std::nullopt},
          {"member twice", R"({"mock":true,"mock":true})", std::nullopt},
          {"not JSON", "enabled", std::nullopt},
      },
      decode_body<WechatConfig>);
  const auto one_flag = decode_body<WechatConfig>(R"({"enabled":true})");
  ASSERT_TRUE(one_flag.has_value());
  // Members absent from the body are still written, with their defaults.
  EXPECT_EQ(json::to_json(*one_flag), R"({"enabled":true,"official":false,"mock":false})");
}

TEST(WxStatusViewRecord, Writing) {
  EXPECT_EQ(json::to_json(WxStatusView{}),
            R"({"status":"","detail":null,"session":null,"has_password":false,)"
            R"("wechat_bound":false})");
  WxStatusView signed_in;
  signed_in.status = "confirmed";
  // The session is written as a nested object in place of null, with its own absent display_name
  // as null.
  signed_in.session = SessionView{"https://example.org",       true,  "bob", std::nullopt,
                                  "https://example.org/a.png", "user"};
  signed_in.has_password = true;
  EXPECT_EQ(json::to_json(signed_in),
            R"({"status":"confirmed","detail":null,"session":{"server_url":"https://example.org",)"
            R"("logged_in":true,"username":"bob","display_name":null,)"
            R"("avatar_url":"https://example.org/a.png","role":"user"},"has_password":true,)"
            R"("wechat_bound":false})");
}

}  // namespace
}  // namespace velmora

/*
 * Declares the account records the client exchanges with the service. Each record gets a RecordDef
 * that pairs its members with JSON keys, so the generic reader and writer in core/json/record.h
 * can turn answer bodies into these structs and back. WxStatus nests an optional TokenPayload, and
 * WxStatusView nests an optional SessionView; each nested record is read through its own
 * definition. LoginAnswer has no definition here and is read only through decode_login_answer. The
 * member initialisers give each record its starting values.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.h"
#include "core/records/views.h"

namespace velmora {

// The signed-in user's account as the service answers it.
struct UserProfile {
  // Zero is only the starting value. Unlike Message's id, this key is not flagged as required in
  // the definition below.
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string role;
  std::optional<std::string> phone;
  bool phone_verified = false;
  std::string vip_status;
  // An empty optional and zero days are different values, and the defaulted equality tells them
  // apart.
  std::optional<std::int64_t> vip_days_left;
  std::optional<std::string> vip_expires_at;
  bool has_password = false;
  bool wechat_bound = false;
  std::string created_at;

  // Defaulted equality compares every member in declaration order, the optionals included. A
  // missing display name and an empty one are therefore unequal.
  bool operator==(const UserProfile&) const = default;
};

// A sign-in answer inside a ticket status. Never written: it does not leave the native side.
struct TokenPayload {
  std::string access_token;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string role;
  bool has_password = false;
  bool wechat_bound = false;

  bool operator==(const TokenPayload&) const = default;
};

struct WxTicket {
  std::string ticket;
  std::string purpose;
  std::int64_t expires_in = 0;
  std::optional<std::string> qr_image_url;
  // Unlike qr_image_url, this is a plain string, so a ticket always carries a page address, even
  // if it is empty.
  std::string qr_page_url;
  bool mock = false;

  bool operator==(const WxTicket&) const = default;
};

struct WxStatus {
  std::string status;
  std::string purpose;
  std::int64_t expires_in = 0;
  // Filled through TokenPayload's own definition below; stays empty when the status has no token
  // member.
  std::optional<TokenPayload> token;
  std::optional<std::string> detail;

  bool operator==(const WxStatus&) const = default;
};

struct RegisterResult {
  std::string username;
  std::string status;
  bool review_required = false;
  std::string message;

  bool operator==(const RegisterResult&) const = default;
};

struct SmsSendResult {
  bool sent = false;
  // Starts true, unlike PublicConfig::sms_required. A send result that omits this key therefore
  // counts as requiring SMS.
  bool sms_required = true;
  std::int64_t resend_seconds = 0;
  std::optional<std::string> detail;

  bool operator==(const SmsSendResult&) const = default;
};

struct PublicConfig {
  // A config without these keys leaves registration enabled, SMS not required and a resend wait of
  // 60.
  bool register_enabled = true;
  bool sms_required = false;
  std::int64_t sms_resend_seconds = 60;

  bool operator==(const PublicConfig&) const = default;
};

struct WechatConfig {
  bool enabled = false;
  bool official = false;
  bool mock = false;

  bool operator==(const WechatConfig&) const = default;
};

// The answer of a ticket-status poll; `session` is set exactly when the answer signed in.
struct WxStatusView {
  std::string status;
  std::optional<std::string> detail;
  std::optional<SessionView> session;
  bool has_password = false;
  bool wechat_bound = false;

  bool operator==(const WxStatusView&) const = default;
};

// The members of a password sign-in answer that the client uses. The answer is any JSON value;
// a member that is missing, or not a string, is none.
struct LoginAnswer {
  std::optional<std::string> access_token;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> role;

  bool operator==(const LoginAnswer&) const = default;
};

// Reads a sign-in answer with the strict reader, as every other answer is read: one JSON value
// with only white space around it (no byte-order mark, nothing after it), strict UTF-8, and none
// of the used members twice. "error decoding response body" otherwise.
std::expected<LoginAnswer, std::string> decode_login_answer(std::string_view body);

std::string write_user_profile(const UserProfile& profile);

}  // namespace velmora

// The order of entries in the field list sets the position that match_field reports for a key.
// This is what gives Audio's 0..4 and Message's 0..11. Reordering the entries renumbers the
// fields.
template <>
struct velmora::json::RecordDef<velmora::UserProfile> {
  using R = velmora::UserProfile;
  // std::array deduces its type and size from this list, so the list alone decides which members
  // the definition names. Each key here spells its member's name.
  static constexpr std::array fields = {
      field<&R::id>("id"),
      field<&R::username>("username"),
      field<&R::display_name>("display_name"),
      field<&R::avatar_url>("avatar_url"),
      field<&R::role>("role"),
      field<&R::phone>("phone"),
      field<&R::phone_verified>("phone_verified"),
      field<&R::vip_status>("vip_status"),
      field<&R::vip_days_left>("vip_days_left"),
      field<&R::vip_expires_at>("vip_expires_at"),
      field<&R::has_password>("has_password"),
      field<&R::wechat_bound>("wechat_bound"),
      field<&R::created_at>("created_at"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::TokenPayload> {
  using R = velmora::TokenPayload;
  // This definition lets WxStatus::token be read as a nested record. The struct's own note says it
  // is never written.
  static constexpr std::array fields = {
      field<&R::access_token>("access_token"),
      field<&R::username>("username"),
      field<&R::display_name>("display_name"),
      field<&R::avatar_url>("avatar_url"),
      field<&R::role>("role"),
      field<&R::has_password>("has_password"),
      field<&R::wechat_bound>("wechat_bound"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::WxTicket> {
  using R = velmora::WxTicket;
  static constexpr std::array fields = {
      field<&R::ticket>("ticket"),           field<&R::purpose>("purpose"),
      field<&R::expires_in>("expires_in"),   field<&R::qr_image_url>("qr_image_url"),
      field<&R::qr_page_url>("qr_page_url"), field<&R::mock>("mock"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::WxStatus> {
  using R = velmora::WxStatus;
  // token is a nested record, so TokenPayload's specialisation must come before this one. It does,
  // earlier in this header.
  static constexpr std::array fields = {
      field<&R::status>("status"),         field<&R::purpose>("purpose"),
      field<&R::expires_in>("expires_in"), field<&R::token>("token"),
      field<&R::detail>("detail"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::RegisterResult> {
  using R = velmora::RegisterResult;
  static constexpr std::array fields = {
      field<&R::username>("username"),
      field<&R::status>("status"),
      field<&R::review_required>("review_required"),
      field<&R::message>("message"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::SmsSendResult> {
  using R = velmora::SmsSendResult;
  static constexpr std::array fields = {
      field<&R::sent>("sent"),
      field<&R::sms_required>("sms_required"),
      field<&R::resend_seconds>("resend_seconds"),
      field<&R::detail>("detail"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::PublicConfig> {
  using R = velmora::PublicConfig;
  static constexpr std::array fields = {
      field<&R::register_enabled>("register_enabled"),
      field<&R::sms_required>("sms_required"),
      field<&R::sms_resend_seconds>("sms_resend_seconds"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::WechatConfig> {
  using R = velmora::WechatConfig;
  static constexpr std::array fields = {
      field<&R::enabled>("enabled"),
      field<&R::official>("official"),
      field<&R::mock>("mock"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::WxStatusView> {
  using R = velmora::WxStatusView;
  // session nests SessionView, whose definition comes from views.h, which is included above.
  static constexpr std::array fields = {
      field<&R::status>("status"),
      field<&R::detail>("detail"),
      field<&R::session>("session"),
      field<&R::has_password>("has_password"),
      field<&R::wechat_bound>("wechat_bound"),
  };
};

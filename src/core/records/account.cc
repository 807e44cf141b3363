#include "core/records/account.h"

#include "core/records/decode.h"

namespace velmora {

std::expected<UserProfile, std::string> decode_user_profile(std::string_view body) {
  return decode_body<UserProfile>(body);
}

std::expected<WxTicket, std::string> decode_wx_ticket(std::string_view body) {
  return decode_body<WxTicket>(body);
}

std::expected<WxStatus, std::string> decode_wx_status(std::string_view body) {
  return decode_body<WxStatus>(body);
}

bool read_token_payload(json::Cursor& c, std::optional<TokenPayload>& out) {
  return json::Codec<std::optional<TokenPayload>>::read(c, out);
}

std::string write_user_profile(const UserProfile& profile) { return json::to_json(profile); }
std::string write_wx_ticket(const WxTicket& ticket) { return json::to_json(ticket); }

}  // namespace velmora

#include "core/records/account.h"

#include <array>
#include <utility>

#include "core/records/decode.h"

namespace velmora {

std::string write_user_profile(const UserProfile& profile) { return json::to_json(profile); }

namespace {

// The members of LoginAnswer by key.
constexpr std::array<std::pair<std::string_view, std::optional<std::string> LoginAnswer::*>, 5>
    kLoginMembers = {{
        {"access_token", &LoginAnswer::access_token},
        {"username", &LoginAnswer::username},
        {"display_name", &LoginAnswer::display_name},
        {"avatar_url", &LoginAnswer::avatar_url},
        {"role", &LoginAnswer::role},
    }};

bool read_login_object(json::Cursor& c, LoginAnswer& answer) {
  if (!c.begin_object()) return false;
  unsigned seen = 0;
  std::string scratch;
  std::string_view key;
  for (bool first = true;; first = false) {
    const int step = c.next_member(first, key, scratch);
    if (step < 0) return false;
    if (step == 0) return true;
    std::size_t i = 0;
    while (i < kLoginMembers.size() && kLoginMembers[i].first != key) ++i;
    if (i == kLoginMembers.size()) {
      if (!c.skip_value()) return false;
      continue;
    }
    // A used member given twice would let the later one win unseen: refused, as in records.
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    std::optional<std::string>& member = answer.*kLoginMembers[i].second;
    if (c.peek() == '"') {
      std::string value;
      if (!c.read_string(value)) return false;
      member = std::move(value);
    } else {
      // A member of another type counts as missing; it is no decoding error.
      if (!c.skip_value()) return false;
      member.reset();
    }
  }
}

}  // namespace

std::expected<LoginAnswer, std::string> decode_login_answer(std::string_view body) {
  json::Cursor c(body);
  LoginAnswer answer;
  const bool read = c.peek() == '{' ? read_login_object(c, answer) : c.skip_value();
  if (!read || !c.at_end()) return std::unexpected(std::string(kDecodeErrorText));
  return answer;
}

}  // namespace velmora

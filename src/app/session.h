#pragma once

#include <expected>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "core/records/account.h"
#include "core/records/views.h"

namespace velmora {

inline constexpr std::string_view kNotSignedInText = "未登录";
inline constexpr std::string_view kMissingTokenText = "登录响应缺少令牌";

struct AuthPair {
  std::string server_url;
  std::string token;
  std::string username;  // the user the token belongs to: whose cache answers may go into
};

// The server URL and token of the signed-in user, or "未登录".
std::expected<AuthPair, std::string> require_auth(AppState& state);

// The stored server URL, for requests that need no sign-in.
std::string current_server_url(AppState& state);

// Stores the role, display name and avatar of a profile and rewrites settings.json.
std::expected<void, std::string> apply_profile(AppState& state, const UserProfile& profile);

// Aborts every signed-in service request in flight that was sent for a user other than
// `keep_user` (all of them without one); their callers get the client's abort answer.
void abort_session_requests(AppState& state, const std::optional<std::string>& keep_user);

// The session fields a sign-in sets.
struct SignIn {
  std::optional<std::string> server_url;  // none keeps the stored one
  std::string token;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string role;
};

// The steps every sign-in shares once the service accepted it: stop the stream, open the new
// user's cache and swap it in, then store the session in settings.json and in memory, and abort
// the old session's requests still in flight. Settings changed by other commands meanwhile are
// kept: only the session fields are replaced.
std::expected<SessionView, std::string> commit_sign_in(AppState& state, const SignIn& sign_in);

// Applies a sign-in answer of the ticket sign-in.
std::expected<SessionView, std::string> apply_login(AppState& state, const TokenPayload& payload);

Preferences preferences_snapshot(AppState& state);

}  // namespace velmora

// The account commands: sign-in, registration, password, WeChat, profile, avatar.

#include "app/commands/commands.h"
#include "app/feed/message_db.h"
#include "app/service.h"
#include "app/session.h"
#include "core/text/utf8.h"

namespace velmora {

namespace {

using Json = nlohmann::json;

// Answered for a 401 from the login endpoint, in place of the service's own error text.
constexpr std::string_view kBadCredentialsText = "账号或密码错误";
// Names this desktop client as the kind of client that registers.
constexpr std::string_view kRegisterSource = "desktop";

// Trims with text::trim_unicode and copies the result into an owned string.
std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

// An absent value goes out as JSON null rather than being left out, so the member is always in the
// body.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Signs in against either the server named by the page or the current one, normalized either way.
// Only a successful answer with a non-empty token reaches commit_sign_in; any failure before that
// returns its error text and leaves the stored session as it was. The answer is the written
// session view.
CommandResult login(CommandContext& ctx) {
  VELMORA_ARG(server, ctx.args.opt_string("server"));
  VELMORA_ARG(username, ctx.args.string("username"));
  VELMORA_ARG(password, ctx.args.string("password"));
  VELMORA_STATE(state, ctx);

  // Nothing is stored until the service accepted the credentials.
  const std::string server_url = normalize_server_url(server ? *server
                                                             : current_server_url(*state));
  // The username is trimmed; the password goes exactly as the page gave it.
  const Json body = {{"username", trimmed(username)}, {"password", password}};
  auto response = send_to_service(
      *state, service_request("POST", server_url, "/api/auth/login", std::nullopt, body), ctx);
  if (!response) return std::unexpected(response.error());
  // Checked before is_success, so a 401 gets the fixed credentials text rather than the generic
  // response error.
  if (response->status == 401) return std::unexpected(std::string(kBadCredentialsText));
  if (!is_success(*response)) return std::unexpected(response_error_text(*response));
  auto text = success_body(*response);
  if (!text) return std::unexpected(text.error());
  auto answer = decode_login_answer(*text);
  if (!answer) return std::unexpected(answer.error());

  // A missing token and an empty one both end in kMissingTokenText.
  const std::string token = answer->access_token.value_or("");
  if (token.empty()) return std::unexpected(std::string(kMissingTokenText));
  // When the answer omits a username, the argument is stored as given, untrimmed; a missing role
  // becomes an empty string.
  auto view = commit_sign_in(*state, SignIn{
                                         .server_url = server_url,
                                         .token = token,
                                         .username = answer->username.value_or(username),
                                         .display_name = answer->display_name,
                                         .avatar_url = answer->avatar_url,
                                         .role = answer->role.value_or(""),
                                     });
  if (!view) return std::unexpected(view.error());
  // Runs only after the commit succeeded, so it acts on the state the new sign-in left.
  apply_cache_retention(*state);
  return JsonText{write_session_view(*view)};
}

// Shared tail of the commands whose answer is one record: a transport error passes through,
// read_record_answer reads the body as R, and the record is written back as compact JSON for the
// page.
template <json::Record R>
CommandResult record_answer(const std::expected<HttpResponse, std::string>& response) {
  if (!response) return std::unexpected(response.error());
  auto record = read_record_answer<R>(*response);
  if (!record) return std::unexpected(record.error());
  return JsonText{json::to_json(*record)};
}

// For commands whose success carries no record: a transport error passes through, otherwise
// null_answer turns the response into the result.
CommandResult null_result(const std::expected<HttpResponse, std::string>& response) {
  if (!response) return std::unexpected(response.error());
  return null_answer(*response);
}

// Registers without a token, on the current server; source names this client, and the answer is
// read as a RegisterResult.
CommandResult register_account(CommandContext& ctx) {
  VELMORA_ARG(username, ctx.args.string("username"));
  VELMORA_ARG(password, ctx.args.string("password"));
  VELMORA_ARG(phone, ctx.args.opt_string("phone"));
  VELMORA_ARG(sms_code, ctx.args.opt_string("smsCode"));
  VELMORA_ARG(invite_code, ctx.args.opt_string("inviteCode"));
  VELMORA_ARG(display_name, ctx.args.opt_string("displayName"));
  VELMORA_STATE(state, ctx);
  Json body = {
      {"username", trimmed(username)}, {"password", password}, {"source", kRegisterSource}};
  // Optional members go out trimmed, and only when something is left.
  const std::pair<const char*, const std::optional<std::string>*> optional_members[] = {
      {"phone", &phone},
      {"sms_code", &sms_code},
      {"invite_code", &invite_code},
      {"display_name", &display_name}};
  for (const auto& [key, value] : optional_members) {
    // A value that trims to nothing, such as "  ", is left out of the body rather than sent empty.
    if (*value && !trimmed(**value).empty()) body[key] = trimmed(**value);
  }
  return record_answer<RegisterResult>(send_to_service(
      *state,
      service_request("POST", current_server_url(*state), "/api/auth/register", std::nullopt, body),
      ctx));
}

// purpose defaults to "register" when the page leaves it out; the phone is sent untrimmed.
CommandResult send_sms(CommandContext& ctx) {
  VELMORA_ARG(phone, ctx.args.string("phone"));
  VELMORA_ARG(purpose, ctx.args.opt_string("purpose"));
  VELMORA_STATE(state, ctx);
  const Json body = {{"phone", phone}, {"purpose", purpose.value_or("register")}};
  return record_answer<SmsSendResult>(send_to_service(
      *state,
      service_request("POST", current_server_url(*state), "/api/auth/sms/send", std::nullopt, body),
      ctx));
}

// Unauthenticated GET on the current server; the answer is read as a PublicConfig.
CommandResult public_config(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return record_answer<PublicConfig>(send_to_service(
      *state,
      service_request("GET", current_server_url(*state), "/api/public/config", std::nullopt), ctx));
}

// Needs a signed-in session: require_auth supplies the server URL and token, and without one the
// command fails before any request.
CommandResult change_password(CommandContext& ctx) {
  VELMORA_ARG(old_password, ctx.args.opt_string("oldPassword"));
  VELMORA_ARG(new_password, ctx.args.string("newPassword"));
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  Json body = {{"new_password", new_password}};
  // old_password goes in only when given; an absent one is left out, not sent as null.
  if (old_password) body["old_password"] = *old_password;
  return null_result(send_to_service(
      *state,
      service_request("POST", auth->server_url, "/api/auth/change-password", auth->token, body),
      ctx));
}

// Works without a session: the phone and SMS code are sent to the current server in place of a
// token.
CommandResult reset_password(CommandContext& ctx) {
  VELMORA_ARG(phone, ctx.args.string("phone"));
  VELMORA_ARG(sms_code, ctx.args.string("smsCode"));
  VELMORA_ARG(new_password, ctx.args.string("newPassword"));
  VELMORA_STATE(state, ctx);
  const Json body = {{"phone", phone}, {"sms_code", sms_code}, {"new_password", new_password}};
  return null_result(send_to_service(*state,
                                     service_request("POST", current_server_url(*state),
                                                     "/api/auth/reset-password", std::nullopt,
                                                     body),
                                     ctx));
}

// Asks for a sign-in ticket without a session; the client member names this desktop client.
CommandResult create_wechat_ticket(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return record_answer<WxTicket>(
      send_to_service(*state,
                      service_request("POST", current_server_url(*state), "/api/auth/wechat/ticket",
                                      std::nullopt, Json{{"client", "desktop"}}),
                      ctx));
}

// The ticket comes from the page: it goes into the path as one encoded segment, so it can never
// reach another endpoint.
std::string ticket_path(std::string_view ticket) {
  return "/api/auth/wechat/ticket/" + encode_path_segment(ticket);
}

// Polls a sign-in ticket. The status and detail are always answered; when the answer carries a
// token, apply_login stores the session, and the view also gets that session and the account's
// password and binding flags. A failed apply fails the whole command, so the page never sees a
// token answer without a stored session.
CommandResult wechat_status(CommandContext& ctx) {
  VELMORA_ARG(ticket, ctx.args.string("ticket"));
  VELMORA_STATE(state, ctx);
  auto response = send_to_service(
      *state, service_request("GET", current_server_url(*state), ticket_path(ticket), std::nullopt),
      ctx);
  if (!response) return std::unexpected(response.error());
  auto status = read_record_answer<WxStatus>(*response);
  if (!status) return std::unexpected(status.error());
  WxStatusView view;
  view.status = status->status;
  view.detail = status->detail;
  if (status->token) {
    auto session = apply_login(*state, *status->token);
    if (!session) return std::unexpected(session.error());
    view.session = *session;
    view.has_password = status->token->has_password;
    view.wechat_bound = status->token->wechat_bound;
  }
  return JsonText{json::to_json(view)};
}

// Posts to the ticket's own path plus "/mock-confirm"; a missing nickname is sent as null.
CommandResult wechat_mock_confirm(CommandContext& ctx) {
  VELMORA_ARG(ticket, ctx.args.string("ticket"));
  VELMORA_ARG(nickname, ctx.args.opt_string("nickname"));
  VELMORA_STATE(state, ctx);
  return null_result(send_to_service(
      *state,
      service_request("POST", current_server_url(*state), ticket_path(ticket) + "/mock-confirm",
                      std::nullopt, Json{{"nickname", text_or_null(nickname)}}),
      ctx));
}

// Unauthenticated GET on the current server; the answer is read as a WechatConfig.
CommandResult wechat_config(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return record_answer<WechatConfig>(send_to_service(
      *state,
      service_request("GET", current_server_url(*state), "/api/auth/wechat/config", std::nullopt),
      ctx));
}

// Like create_wechat_ticket but signed in, with the session's server URL and token.
CommandResult create_wechat_bind_ticket(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  return record_answer<WxTicket>(
      send_to_service(*state,
                      service_request("POST", auth->server_url, "/api/auth/wechat/bind-ticket",
                                      auth->token, Json{{"client", "desktop"}}),
                      ctx));
}

// Sends a request whose answer is the user's profile, stores the profile and answers it.
CommandResult send_for_profile(CommandContext& ctx, AppState& state, const HttpRequest& request) {
  auto response = send_to_service(state, request, ctx);
  if (!response) return std::unexpected(response.error());
  auto profile = read_user_profile(*response);
  if (!profile) return std::unexpected(profile.error());
  // The profile is stored before it is answered; if storing fails the command fails, though the
  // service has already answered with the profile.
  if (auto stored = apply_profile(state, *profile); !stored) {
    return std::unexpected(stored.error());
  }
  return JsonText{write_user_profile(*profile)};
}

// Signed-in wrapper: require_auth supplies the server URL and token, and send_for_profile reads,
// stores and answers the profile. Without a session nothing is sent.
CommandResult profile_request(CommandContext& ctx, AppState& state, std::string_view method,
                              std::string_view path, const std::optional<Json>& body) {
  auto auth = require_auth(state);
  if (!auth) return std::unexpected(auth.error());
  return send_for_profile(ctx, state,
                          service_request(method, auth->server_url, path, auth->token, body));
}

CommandResult unbind_wechat(CommandContext& ctx) {
  VELMORA_ARG(password, ctx.args.opt_string("password"));
  VELMORA_STATE(state, ctx);
  return profile_request(ctx, *state, "POST", "/api/auth/unbind-wechat",
                         Json{{"password", text_or_null(password)}});
}

CommandResult get_me(CommandContext& ctx) {
  VELMORA_STATE(state, ctx);
  return profile_request(ctx, *state, "GET", "/api/auth/me", std::nullopt);
}

CommandResult update_profile(CommandContext& ctx) {
  VELMORA_ARG(display_name, ctx.args.opt_string("displayName"));
  VELMORA_STATE(state, ctx);
  // An absent displayName goes out as null rather than being left out.
  return profile_request(ctx, *state, "PATCH", "/api/auth/me",
                         Json{{"display_name", text_or_null(display_name)}});
}

CommandResult bind_phone(CommandContext& ctx) {
  VELMORA_ARG(phone, ctx.args.string("phone"));
  VELMORA_ARG(sms_code, ctx.args.string("smsCode"));
  VELMORA_STATE(state, ctx);
  return profile_request(ctx, *state, "POST", "/api/auth/bind-phone",
                         Json{{"phone", phone}, {"sms_code", sms_code}});
}

CommandResult unbind_phone(CommandContext& ctx) {
  VELMORA_ARG(password, ctx.args.opt_string("password"));
  VELMORA_STATE(state, ctx);
  return profile_request(ctx, *state, "POST", "/api/auth/unbind-phone",
                         Json{{"password", text_or_null(password)}});
}

// Uploads the bytes as one multipart file part named "file"; the answer is the user's profile,
// stored like every other profile answer.
CommandResult upload_avatar(CommandContext& ctx) {
  VELMORA_ARG(bytes, ctx.args.bytes("bytes"));
  VELMORA_ARG(filename, ctx.args.string("filename"));
  VELMORA_ARG(mime, ctx.args.string("mime"));
  VELMORA_STATE(state, ctx);
  auto auth = require_auth(*state);
  if (!auth) return std::unexpected(auth.error());
  auto part_type = parse_mime(mime);
  // A MIME type that parse_mime rejects fails with the HTTP builder error text before any request
  // is made.
  if (!part_type) return std::unexpected(HttpError{HttpError::Kind::kBuilder, std::nullopt}.text());
  const MultipartBody form =
      multipart_file("file", filename, *part_type,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  HttpRequest request = service_request("POST", auth->server_url, "/api/avatars", auth->token);
  // The Content-Type comes from the built form, so it matches the body set on the next line.
  request.headers.emplace_back("Content-Type", form.content_type);
  request.body = form.body;
  return send_for_profile(ctx, *state, request);
}

}  // namespace

// Adds each account command to the table as kTask, except login, which is added as kLocalTask.
void register_account_commands(std::vector<CommandSpec>& t) {
  const std::pair<std::string_view, CommandBody> tasks[] = {
      {"login", login},
      {"register_account", register_account},
      {"send_sms", send_sms},
      {"public_config", public_config},
      {"change_password", change_password},
      {"reset_password", reset_password},
      {"create_wechat_ticket", create_wechat_ticket},
      {"wechat_status", wechat_status},
      {"wechat_mock_confirm", wechat_mock_confirm},
      {"wechat_config", wechat_config},
      {"create_wechat_bind_ticket", create_wechat_bind_ticket},
      {"unbind_wechat", unbind_wechat},
      {"get_me", get_me},
      {"update_profile", update_profile},
      {"bind_phone", bind_phone},
      {"unbind_phone", unbind_phone},
      {"upload_avatar", upload_avatar},
  };
  for (const auto& [name, body] : tasks) {
    // A sign-in must not queue behind the requests of the session it replaces (they may hang on
    // a silent service): it runs with the local tasks. Its own request is bounded by the
    // client's time-out.
    const CommandKind kind = name == "login" ? CommandKind::kLocalTask : CommandKind::kTask;
    t.push_back({name, kind, body});
  }
}

}  // namespace velmora

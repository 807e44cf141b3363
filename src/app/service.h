#pragma once

// The steps every command that talks to the service shares: build the request, send it on the
// shared client, and turn the answer into the command's result or the page's error text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatch/dispatcher.h"
#include "core/http/http_client.h"
#include "core/records/account.h"
#include "core/records/decode.h"

namespace velmora {

inline constexpr std::string_view kSessionExpiredText = "登录状态已失效，请重新登录";

// The text a page sees for an answer outside 200..299: kSessionExpiredText for 401; else the
// string "detail" member of a JSON object body; else "请求失败（HTTP <status>）".
std::string response_error_text(const HttpResponse& response);

// A request to the service: base URL + path, the bearer header when a token is given, and a JSON
// body written compact with its members in key order.
HttpRequest service_request(std::string_view method, std::string_view base_url,
                            std::string_view path, const std::optional<std::string>& token,
                            const std::optional<nlohmann::json>& body = std::nullopt);

// Sends on the shared client; a failure answers the HTTP client's error text. A request that
// carries a token is aborted when its session ends (sign-out, or a sign-in as someone else) and
// then answers the client's abort text, as when its task is aborted.
std::expected<HttpResponse, std::string> send_to_service(AppState& state,
                                                         const HttpRequest& request,
                                                         const CommandContext& ctx);

inline bool is_success(const HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

// A command whose result is null: any 2xx answer, body unread.
CommandResult null_answer(const HttpResponse& response);

// The body of a 2xx answer, or the client's text when collecting it failed.
std::expected<std::string_view, std::string> success_body(const HttpResponse& response);

// Decodes a 2xx answer as a record; other statuses give their error text.
template <json::Record R>
std::expected<R, std::string> read_record_answer(const HttpResponse& response) {
  if (!is_success(response)) return std::unexpected(response_error_text(response));
  auto body = success_body(response);
  if (!body) return std::unexpected(body.error());
  return decode_body<R>(*body);
}

// The answer of every command that gets a profile back.
std::expected<UserProfile, std::string> read_user_profile(const HttpResponse& response);

}  // namespace velmora

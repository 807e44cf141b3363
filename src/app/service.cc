#include "app/service.h"

#include <exception>

#include "core/text/utf8.h"

namespace velmora {

std::string response_error_text(const HttpResponse& response) {
  if (response.status == 401) return std::string(kSessionExpiredText);
  // A body that could not be collected counts as empty.
  const std::string_view body =
      response.body_error ? std::string_view() : std::string_view(response.body);
  try {
    // parse() refuses anything but white space after the value.
    const auto value = nlohmann::json::parse(text::to_valid_utf8(body), nullptr, false);
    if (value.is_object()) {
      const auto it = value.find("detail");
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const std::exception&) {
    // Falls through to the status text.
  }
  return "请求失败（HTTP " + std::to_string(response.status) + "）";
}

HttpRequest service_request(std::string_view method, std::string_view base_url,
                            std::string_view path, const std::optional<std::string>& token,
                            const std::optional<nlohmann::json>& body) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(base_url) + std::string(path);
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    // nlohmann's object map keeps its keys sorted, so members go out in key order.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return request;
}

std::expected<HttpResponse, std::string> send_to_service(AppState& state,
                                                         const HttpRequest& request,
                                                         const CommandContext& ctx) {
  const AbortState* abort = ctx.task ? ctx.task->abort_state().get() : nullptr;
  auto response = state.http->send(request, abort);
  if (!response) return std::unexpected(response.error().text());
  return std::move(*response);
}

CommandResult null_answer(const HttpResponse& response) {
  if (!is_success(response)) return std::unexpected(response_error_text(response));
  return json_null();
}

std::expected<std::string_view, std::string> success_body(const HttpResponse& response) {
  if (response.body_error) return std::unexpected(response.body_error->text());
  return std::string_view(response.body);
}

std::expected<UserProfile, std::string> read_user_profile(const HttpResponse& response) {
  return read_record_answer<UserProfile>(response);
}

}  // namespace velmora

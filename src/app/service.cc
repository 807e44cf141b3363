#include "app/service.h"

#include <exception>
#include <memory>
#include <vector>

#include "app/session.h"
#include "core/text/utf8.h"

namespace velmora {

std::string response_error_text(const HttpResponse& response) {
  if (response.status == 401) return std::string(kSessionExpiredText);
  // A body that could not be collected counts as empty.
  const std::string_view body = response.body_error ? std::string_view()
                                                    : std::string_view(response.body);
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

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// The token a request carries, or empty for one that needs no sign-in.
std::string token_of(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization" && value.starts_with(kBearerPrefix)) {
      return value.substr(kBearerPrefix.size());
    }
  }
  return {};
}

// A signed-in request is on record while it runs, with an abort state of its own that the
// command task's abort also reaches: sign-out and sign-in abort the request, not the whole task.
class InFlight {
 public:
  InFlight(AppState& state, const std::string& token, const CommandContext& ctx)
      : state_(state), abort_(std::make_shared<AbortState>()) {
    if (ctx.task != nullptr) {
      task_abort_ = ctx.task->abort_state();
      wake_id_ = task_abort_->add_wake([abort = abort_] { abort->abort(); });
    }
    if (token.empty()) return;
    // A session that ended between reading the token and here has already aborted what was on
    // record; this request belongs to it too.
    const AuthPair current = require_auth(state_).value_or(AuthPair{});
    if (current.token != token) {
      abort_->abort();
      return;
    }
    id_ = state_.next_request_id.fetch_add(1);
    state_.service_requests.lock()->push_back({id_, current.username, abort_});
    // Checked again once on record: a sign-out in between aborted only what it found.
    if (require_auth(state_).value_or(AuthPair{}).token != token) abort_->abort();
  }
  ~InFlight() {
    if (id_ != 0) {
      auto requests = state_.service_requests.lock();
      std::erase_if(*requests, [this](const InFlightRequest& r) { return r.id == id_; });
    }
    if (task_abort_) task_abort_->remove_wake(wake_id_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  const AbortState* abort() const { return abort_.get(); }

 private:
  AppState& state_;
  std::shared_ptr<AbortState> abort_;
  std::shared_ptr<AbortState> task_abort_;
  std::size_t wake_id_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace

std::expected<HttpResponse, std::string> send_to_service(AppState& state,
                                                         const HttpRequest& request,
                                                         const CommandContext& ctx) {
  const InFlight in_flight(state, token_of(request), ctx);
  auto response = state.http->send(request, in_flight.abort());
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

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class AbortState;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Zero means no limit on the whole request (the live stream).
  std::chrono::milliseconds total_timeout{60'000};
  // TCP keepalive, so that a peer gone without a word is noticed: probes start after 30 s of
  // quiet, and four unanswered ones 15 s apart end the connection, 90 s in all.
  bool tcp_keepalive = false;
  // Only https, for the request and every redirect (the application updater).
  bool https_only = false;
  // Whether redirects are followed at all.
  bool follow_redirects = true;
  // Ends a transfer that has received less than `stall_rate` bytes a second over this long (the
  // wait for the answer included); zero means never.
  std::chrono::seconds stall_timeout{0};
  long stall_rate = 1;
};

// The most body bytes `send` collects for one answer; a longer body ends the request with a
// kBody error. The largest answers the service gives are history and library pages of at most a
// few hundred messages, well under 1 MiB; 8 MiB leaves room for pages of long articles while a
// broken or hostile service can no longer fill the memory (64 requests at once stay under
// 512 MiB). The live stream is received through `send_streaming` and keeps its own block cap.
inline constexpr std::size_t kMaxAnswerBodyBytes = std::size_t{8} << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PATCH or DELETE
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;  // sent as is; the content type goes in `headers`
};

// The HTTP client's own failure. Its text is the kind's text, followed by " for url (URL)" when
// the failure belongs to a request whose URL is known.
struct HttpError {
  enum class Kind { kBuilder, kRequest, kRedirect, kBody, kDecode, kUpgrade };
  Kind kind = Kind::kRequest;
  std::optional<std::string> url;

  std::string text() const;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  // Set when the head arrived but collecting the body failed; `body` then holds what came.
  std::optional<HttpError> body_error;
};

// Streamed reception: called with the status and headers once the head arrived (answer false to
// stop), then with each chunk of the body (answer false to stop). `on_tick` is asked about once a
// second while the body is awaited, bytes or none, so that a handler can end a body that went
// quiet (answer false to stop). `on_received` is called once the chunks of one read of the
// connection have all been handed on, before the next wait (answer false to stop): a read often
// brings many chunks (a server writing each event as a chunk of its own), and what arrived
// together can be taken together.
struct HttpStreamHandlers {
  std::function<bool(long status, const HttpHeaders& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
  std::function<bool()> on_tick;
  std::function<bool()> on_received;
};

// One client with its connection pool; copies of its shared handle share it. Safe to use from
// several threads at once. Protocols http and https only (redirects too), the system CA store,
// proxy from the environment; an Authorization header never follows a redirect to another host.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const;

  // Sends the request and collects the whole answer. An abort interrupts the connect, the wait
  // for the head and the body, and answers a kRequest error. A header value holding CR, LF or
  // NUL, or a URL that does not parse, is a kBuilder error and nothing is sent. A body longer
  // than kMaxAnswerBodyBytes, or one that cannot be stored, ends the request: the answer then
  // carries a kBody `body_error`.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const AbortState* abort = nullptr);

  // Sends the request and hands the answer over as it arrives. Answers the status once the
  // transfer ended normally or was stopped by a handler.
  std::expected<long, HttpError> send_streaming(const HttpRequest& request,
                                                const HttpStreamHandlers& handlers,
                                                const AbortState* abort = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded encoding of one name or value (space as "+").
std::string form_encode(std::string_view text);
// Percent-encoding of one path segment.
std::string encode_path_segment(std::string_view text);

// Parses a MIME type: type "/" subtype, then parameters, each ";" name "=" (token or quoted
// string). Answers it with type, subtype and parameter names in lower case, parameter values as
// written and "; " between parameters; nullopt when the text does not parse (the caller then
// answers a kBuilder error and sends nothing).
std::optional<std::string> parse_mime(std::string_view text);

// A multipart/form-data body with one file part; answers the body and the content type. `mime`
// goes into the part's Content-Type unchanged: pass what parse_mime answered.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody multipart_file(std::string_view field, std::string_view filename,
                             std::string_view mime, std::string_view bytes);

}  // namespace velmora

#include "core/http/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/identity.h"
#include "core/runtime/task_runtime.h"

// How requests run.
//
// Each request runs on a transfer slot: one easy handle and its own multi handle. The multi
// handle lets an abort wake the wait at once (curl_multi_wakeup from the abort's wake callback)
// instead of waiting for the next progress callback. Idle slots are kept in a small pool; a
// slot's multi handle keeps its connections, so a reused slot reuses them.
//
// The share handle holds the DNS cache and the TLS sessions, guarded by one mutex per kind of
// data. Connections are deliberately not in it: libcurl 7.88 documents a shared connection
// cache as not safe between concurrent threads (a known bug), and this client is used from many
// worker threads at once.
//
// Redirects are followed by libcurl. Since 7.83 it leaves out a custom Authorization header
// (and cookies) once a redirect goes to another host, port or scheme, unless
// CURLOPT_UNRESTRICTED_AUTH is set, which this client never does; the constructor refuses an
// older library.

namespace velmora {

namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleSlots = 8;
// Upper bound of one wait; libcurl shortens it to its own next time-out.
constexpr int kPollMillis = 1000;
constexpr long kKeepaliveIdleSeconds = 30;
constexpr long kKeepaliveIntervalSeconds = 15;
// libcurl 7.88 has no option for the probe count; the system's default of 9 would make a dead
// peer take 165 s to notice instead of 90 s.
constexpr int kKeepaliveProbes = 4;
constexpr const char* kProtocols = "http,https";

// Owns a libcurl handle and frees it with its cleanup call.
template <auto Cleanup>
struct CurlCleanup {
  template <class T>
  void operator()(T* handle) const {
    Cleanup(handle);
  }
};
using ShareHandle = std::unique_ptr<CURLSH, CurlCleanup<curl_share_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, CurlCleanup<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CurlCleanup<curl_free>>;

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::kBuilder: return "builder error";
    case HttpError::Kind::kRequest: return "error sending request";
    case HttpError::Kind::kRedirect: return "error following redirect";
    case HttpError::Kind::kBody: return "request or response body error";
    case HttpError::Kind::kDecode: return "error decoding response body";
    case HttpError::Kind::kUpgrade: return "error upgrading connection";
  }
  return "error sending request";
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A field value may not hold control characters other than TAB: CR and LF would split the head
// and NUL would cut it short, so such a header is refused rather than sent altered.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when libcurl parses `url` as an absolute http or https URL with a host.
bool is_sendable_url(const std::string& url) {
  const UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const auto part = [&handle](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK) text = nullptr;
    return CurlText(text);
  };
  const CurlText scheme = part(CURLUPART_SCHEME);
  const CurlText host = part(CURLUPART_HOST);
  return scheme && host && host.get()[0] != '\0' &&
         (iequals(scheme.get(), "http") || iequals(scheme.get(), "https"));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with the multi handle that drives it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What one request gathers while it runs; the callbacks write it.
struct Exchange {
  const HttpStreamHandlers* handlers = nullptr;  // null: the body is collected
  const AbortState* abort = nullptr;

  long status = 0;
  HttpHeaders headers;
  bool has_location = false;
  bool saw_redirect = false;
  bool head_done = false;  // the final head arrived
  bool stopped = false;    // a handler asked to stop
  std::string body;
  std::exception_ptr failure;  // thrown by a handler; rethrown once libcurl is out of the way
};

long parse_status(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  std::size_t digits = 0;
  for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return digits == 3 ? status : 0;
}

// Heads of interim answers (1xx) and of redirects that libcurl follows also pass through here;
// only the final head counts. Lines after it are trailers and are dropped.
std::size_t read_header_line(Exchange& ex, char* data, std::size_t length) {
  if (ex.head_done) return length;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    ex.status = parse_status(line);
    ex.headers.clear();
    ex.has_location = false;
    return length;
  }
  if (line.empty()) {
    if (ex.status >= 100 && ex.status < 200) return length;
    if (ex.status >= 300 && ex.status < 400 && ex.has_location) {
      ex.saw_redirect = true;
      return length;
    }
    ex.head_done = true;
    if (ex.handlers != nullptr && ex.handlers->on_head) {
      try {
        if (!ex.handlers->on_head(ex.status, ex.headers)) {
          ex.stopped = true;
          return CURL_WRITEFUNC_ERROR;
        }
      } catch (...) {
        ex.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex.headers.empty()) {
    // An obsolete folded line continues the previous value.
    std::string& value = ex.headers.back().second;
    value.push_back(' ');
    value.append(trim_ows(line));
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  std::string name(line.substr(0, colon));
  std::string value(trim_ows(line.substr(colon + 1)));
  if (iequals(name, "location") && !value.empty()) ex.has_location = true;
  ex.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

// No exception may unwind through libcurl's C frames: one thrown while storing a header (memory
// ran out) ends the transfer instead.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  try {
    return read_header_line(ex, data, size * count);
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!ex.head_done) return length;
  if (ex.handlers == nullptr) {
    // A hostile or broken service could send without end; and an allocation failure must not
    // unwind through libcurl's C frames. Either ends the transfer with a body error.
    if (length > kMaxAnswerBodyBytes - ex.body.size()) return CURL_WRITEFUNC_ERROR;
    try {
      ex.body.append(data, length);
    } catch (...) {
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  if (!ex.handlers->on_data) return length;
  try {
    if (!ex.handlers->on_data(std::string_view(data, length))) {
      ex.stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    ex.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.abort != nullptr && ex.abort->aborted()) return 1;
  if (ex.handlers == nullptr || !ex.handlers->on_tick || !ex.head_done || ex.stopped) return 0;
  try {
    if (ex.handlers->on_tick()) return 0;
    ex.stopped = true;
  } catch (...) {
    ex.failure = std::current_exception();
  }
  return 1;
}

int on_socket_open(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // Without the count the other keepalive settings still apply; the socket stays usable.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
  }
  return CURL_SOCKOPT_OK;
}

// How a request ended, as far as libcurl tells.
struct RunResult {
  CURLcode code = CURLE_OK;
  bool aborted = false;
};

// A request that cannot be built carries no URL: its text is "builder error" alone, which is
// what the pages show for an unusable token or URL.
HttpError builder_error() { return HttpError{HttpError::Kind::kBuilder, std::nullopt}; }

HttpError error_for(const RunResult& run, const Exchange& ex, const std::string& url) {
  using Kind = HttpError::Kind;
  if (run.aborted) return {Kind::kRequest, url};
  if (ex.head_done) return {Kind::kBody, url};
  if (run.code == CURLE_TOO_MANY_REDIRECTS) return {Kind::kRedirect, url};
  if (ex.saw_redirect &&
      (run.code == CURLE_UNSUPPORTED_PROTOCOL || run.code == CURLE_URL_MALFORMAT)) {
    return {Kind::kRedirect, url};
  }
  return {Kind::kRequest, url};
}

}  // namespace

std::string HttpError::text() const {
  std::string out(kind_text(kind));
  if (url) {
    out += " for url (";
    out += *url;
    out += ')';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Impl {
  HttpClientOptions options;
  // Declared in this order so that they go in the reverse one: the idle slots leave the share
  // before it is cleaned up, and the share's locks outlive its cleanup, which may take them.
  std::array<std::mutex, static_cast<std::size_t>(CURL_LOCK_DATA_LAST)> share_locks;
  ShareHandle share;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Slot>> idle;

  explicit Impl(HttpClientOptions o) : options(o) {
    global_init();
    // 7.85 brings the protocol lists by name; 7.83 the Authorization rule on redirects.
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if (version == nullptr || version->version_num < 0x075500) return;
    share.reset(curl_share_init());
    if (!share) return;
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lock_share);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const auto index = static_cast<std::size_t>(data);
    if (index < self.share_locks.size()) self.share_locks[index].lock();
  }

  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const auto index = static_cast<std::size_t>(data);
    if (index < self.share_locks.size()) self.share_locks[index].unlock();
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (!slot->ok()) return nullptr;
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    curl_easy_reset(slot->easy);
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }

  // Sets every option of one request; false when libcurl refuses one (an old library).
  bool configure(CURL* easy, const HttpRequest& request, const HeaderList& headers,
                 Exchange& ex) const {
    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_SHARE, share.get()));
    set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    const char* protocols = options.https_only ? "https" : kProtocols;
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count())));
    if (options.total_timeout.count() > 0) {
      set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(options.total_timeout.count())));
    }
    if (options.stall_timeout.count() > 0) {
      set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(options.stall_rate, 1L)));
      set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                           static_cast<long>(options.stall_timeout.count())));
    }
    if (options.tcp_keepalive) {
      set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
      set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepaliveIdleSeconds));
      set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepaliveIntervalSeconds));
      set(curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_open));
    }
    set(curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent));
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex));
    set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex));
    set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));

    const std::string& method = request.method;
    if (request.body) {
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size())));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data()));
      if (method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
    } else if (method == "POST") {
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
    } else if (method == "HEAD") {
      set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    } else {
      set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
      if (method != "GET") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }
    return ok;
  }

  // Drives the transfer until it ends or the abort state is aborted. `after_read` follows each
  // turn of libcurl's work, once what came in was handed on; false ends the transfer as a
  // callback's stop.
  static RunResult run(Slot& slot, const AbortState* abort,
                       const std::function<bool()>& after_read) {
    RunResult result;
    // Registering a wake does not change what the task sees of its abort state; the object
    // behind the pointer is a task's own, never a constant.
    auto* wakeable = const_cast<AbortState*>(abort);
    std::size_t wake_id = 0;
    if (wakeable != nullptr) {
      wake_id = wakeable->add_wake([multi = slot.multi] { curl_multi_wakeup(multi); });
    }
    CURLMcode mc = curl_multi_add_handle(slot.multi, slot.easy);
    bool added = mc == CURLM_OK;
    bool stopped = false;
    while (mc == CURLM_OK) {
      int running = 0;
      mc = curl_multi_perform(slot.multi, &running);
      if (mc == CURLM_OK && !after_read()) {
        stopped = true;
        break;
      }
      if (mc != CURLM_OK || running == 0) break;
      if (abort != nullptr && abort->aborted()) {
        result.aborted = true;
        break;
      }
      mc = curl_multi_poll(slot.multi, nullptr, 0, kPollMillis, nullptr);
    }
    if (mc != CURLM_OK) {
      result.code = CURLE_FAILED_INIT;
    } else if (stopped) {
      result.code = CURLE_ABORTED_BY_CALLBACK;
    } else if (!result.aborted) {
      int left = 0;
      result.code = CURLE_FAILED_INIT;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) {
          result.code = msg->data.result;
        }
      }
      if (result.code == CURLE_ABORTED_BY_CALLBACK) result.aborted = true;
    }
    if (added) curl_multi_remove_handle(slot.multi, slot.easy);
    if (wakeable != nullptr) wakeable->remove_wake(wake_id);
    return result;
  }

  // Checks the request, runs it and leaves what came in `ex`. Answers an error when nothing
  // could be sent, else how the transfer ended.
  std::expected<RunResult, HttpError> perform(const HttpRequest& request, Exchange& ex) {
    using Kind = HttpError::Kind;
    HeaderList headers;
    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
      if (!is_token(name) || !is_header_value(value)) return std::unexpected(builder_error());
      has_content_type = has_content_type || iequals(name, "content-type");
      has_expect = has_expect || iequals(name, "expect");
      // "Name:" alone would tell libcurl to leave the header out; "Name;" sends it empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!headers.add(line)) return std::unexpected(HttpError{Kind::kRequest, request.url});
    }
    if (!is_token(request.method) || !is_sendable_url(request.url)) {
      return std::unexpected(builder_error());
    }
    // libcurl would add a form content type to a POST without one, and make a large body wait
    // for "100 Continue"; neither is wanted.
    if (!has_content_type && !headers.add("Content-Type:")) {
      return std::unexpected(HttpError{Kind::kRequest, request.url});
    }
    if (!has_expect && !headers.add("Expect:")) {
      return std::unexpected(HttpError{Kind::kRequest, request.url});
    }
    if (ex.abort != nullptr && ex.abort->aborted()) {
      return std::unexpected(HttpError{Kind::kRequest, request.url});
    }
    if (!share) return std::unexpected(HttpError{Kind::kRequest, request.url});
    auto slot = acquire();
    if (!slot) return std::unexpected(HttpError{Kind::kRequest, request.url});
    if (!configure(slot->easy, request, headers, ex)) {
      release(std::move(slot));
      return std::unexpected(HttpError{Kind::kRequest, request.url});
    }
    const auto after_read = [&ex] {
      const HttpStreamHandlers* handlers = ex.handlers;
      if (handlers == nullptr || !handlers->on_received || !ex.head_done || ex.stopped) return true;
      try {
        if (handlers->on_received()) return true;
        ex.stopped = true;
      } catch (...) {
        ex.failure = std::current_exception();
      }
      return false;
    };
    const RunResult result = run(*slot, ex.abort, after_read);
    release(std::move(slot));
    if (ex.failure) std::rethrow_exception(ex.failure);
    return result;
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const AbortState* abort) {
  Exchange ex;
  ex.abort = abort;
  auto run = impl_->perform(request, ex);
  if (!run) return std::unexpected(run.error());
  if (run->aborted || (run->code != CURLE_OK && !ex.head_done)) {
    return std::unexpected(error_for(*run, ex, request.url));
  }
  HttpResponse response;
  response.status = ex.status;
  response.headers = std::move(ex.headers);
  response.body = std::move(ex.body);
  if (run->code != CURLE_OK) response.body_error = HttpError{HttpError::Kind::kBody, request.url};
  return response;
}

std::expected<long, HttpError> HttpClient::send_streaming(const HttpRequest& request,
                                                          const HttpStreamHandlers& handlers,
                                                          const AbortState* abort) {
  Exchange ex;
  ex.abort = abort;
  ex.handlers = &handlers;
  auto run = impl_->perform(request, ex);
  if (!run) return std::unexpected(run.error());
  // A handler's stop ends the transfer through a write or a progress callback.
  if (ex.stopped && (run->code == CURLE_WRITE_ERROR || run->code == CURLE_ABORTED_BY_CALLBACK)) {
    return ex.status;
  }
  if (run->aborted) return std::unexpected(error_for(*run, ex, request.url));
  if (run->code == CURLE_OK) return ex.status;
  return std::unexpected(error_for(*run, ex, request.url));
}

// ---------------------------------------------------------------------------------------------
// Texts and encodings

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      append_percent(out, b);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  // "." and ".." would be taken as dot segments and move the request to another path.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      append_percent(out, b);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// MIME types and multipart bodies

std::optional<std::string> parse_mime(std::string_view text) {
  std::string_view rest = trim_ows(text);
  auto take_token = [&rest]() {
    std::size_t n = 0;
    while (n < rest.size() && is_tchar(static_cast<unsigned char>(rest[n]))) ++n;
    const std::string_view token = rest.substr(0, n);
    rest.remove_prefix(n);
    return token;
  };
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower_ascii(c);
    return out;
  };

  const std::string_view type = take_token();
  if (type.empty() || rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  const std::string_view subtype = take_token();
  if (subtype.empty()) return std::nullopt;
  std::string out = lower(type) + "/" + lower(subtype);

  while (true) {
    rest = trim_ows(rest);
    if (rest.empty()) return out;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = trim_ows(rest);
    if (rest.empty() || rest.front() == ';') continue;  // an empty parameter
    const std::string_view name = take_token();
    if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      // quoted-string: qdtext or a backslash pair, up to the closing quote; no control bytes.
      std::size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        const auto b = static_cast<unsigned char>(rest[i]);
        if (b == '"') {
          closed = true;
          ++i;
          break;
        }
        if (b == '\\') {
          if (i + 1 >= rest.size()) return std::nullopt;
          const auto next = static_cast<unsigned char>(rest[i + 1]);
          if ((next < 0x20 && next != '\t') || next == 0x7F) return std::nullopt;
          i += 2;
          continue;
        }
        if ((b < 0x20 && b != '\t') || b == 0x7F) return std::nullopt;
        ++i;
      }
      if (!closed) return std::nullopt;
      value = rest.substr(0, i);
      rest.remove_prefix(i);
    } else {
      value = take_token();
      if (value.empty()) return std::nullopt;
    }
    out += "; ";
    out += lower(name);
    out += '=';
    out += value;
  }
}

namespace {

// Quotes a name or file name for a part's Content-Disposition: a quote, CR or LF could end the
// parameter or the header, so they go as "%22", "%0D" and "%0A", as browsers send them.
std::string disposition_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string random_boundary() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string out = "velmora-";
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t bits = engine();
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHexDigits[(bits >> shift) & 0xF]);
  }
  return out;
}

}  // namespace

MultipartBody multipart_file(std::string_view field, std::string_view filename,
                             std::string_view mime, std::string_view bytes) {
  std::string boundary = random_boundary();
  // The content may not hold the delimiter; with 128 random bits this loop practically never
  // turns twice, but it makes the body correct for any content.
  while (bytes.find(boundary) != std::string_view::npos) boundary = random_boundary();

  MultipartBody form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& body = form.body;
  body.reserve(bytes.size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=" + disposition_quoted(field) +
          "; filename=" + disposition_quoted(filename) + "\r\n";
  body += "Content-Type: ";
  body += mime;
  body += "\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return form;
}

}  // namespace velmora

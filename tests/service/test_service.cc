/*
 * Runs the test service: the constructor sends every method and path to one handler, binds, starts
 * the server thread and waits until it runs. on_request logs each request, then serves the first
 * matching scripted Reply (delayed, closed, reset or truncated), or for GET /api/stream a scripted
 * stream or the live store stream, or else the route table. Store streams drain their subscriber's
 * queue filled by broadcast_locked, send pings when idle and finish once stop() sets `stopping`.
 * Tests read the log and wait for request and stream counts through the public methods at the end.
 */
#include "service/test_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "service/accepted_sockets.h"
#include "service/service_impl.h"

namespace velmora::testing {

namespace {

using namespace std::chrono_literals;

// httplib parses multipart bodies itself and then keeps no raw body; the pre-routing step hides
// the multipart type under this name so the body arrives raw, and the log restores it.
constexpr const char* kMultipartType = "X-Velmora-Multipart-Content-Type";

// ASCII case-insensitive comparison; header lookups use it because HTTP header names ignore case.
bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The hidden multipart header is skipped too, since record() puts its value back under
// Content-Type.
bool is_pseudo_header(std::string_view name) {
  // httplib adds the peer and local addresses as headers; they were never sent.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT" || name == kMultipartType;
}

// Looks the socket up by the connection's local and remote ports; callers treat a negative result
// as no descriptor and do nothing.
int connection_fd(const httplib::Request& req) {
  return accepted_socket(req.local_port, req.remote_port);
}

// FIN without a byte of answer; httplib's later writes fail and it closes the socket.
void close_connection(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// RST: with a zero linger, the last close of the connection resets it. The connection is closed
// by putting a fresh unconnected socket on its descriptor, so httplib keeps a valid descriptor
// to fail on and close.
void reset_connection(int fd) {
  if (fd < 0) return;
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a spare socket the reset falls back to a plain shutdown, so the client sees FIN rather
  // than RST.
  if (spare < 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ::dup2(spare, fd);
  ::close(spare);
}

// The client of a stream sends nothing after its request, so anything readable means it left.
bool peer_gone(int fd) {
  if (fd < 0) return false;
  // A zero timeout makes this a non-blocking check; POLLRDHUP reports the peer's half-close.
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  // Peeking leaves any byte in the buffer; recv returning 0 means an orderly close, while a
  // readable byte counts as still connected.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool path_matches(const std::string& pattern, const RecordedRequest& rec) {
  // A pattern with '?' is compared to the full target, so "/a?x=1" matches neither "/a" nor
  // "/a?x=1&y=2".
  if (pattern.find('?') != std::string::npos) return pattern == rec.target;
  return pattern == rec.path;
}

}  // namespace

// ---- helpers shared with the endpoints ---------------------------------------------------------

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string dump_json(const nlohmann::ordered_json& j) {
  // Compact output without ASCII escaping; the replace handler substitutes invalid UTF-8 instead
  // of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_frame(std::string_view kind, std::int64_t id,
                        const nlohmann::ordered_json& data) {
  std::string frame = "event: ";
  frame += kind;
  // For kind "new" and id 7 this gives "event: new\nid: 7\ndata: {...}\n\n".
  frame += "\nid: " + std::to_string(id) + "\ndata: " + dump_json(data) + "\n\n";
  return frame;
}

Answer detail_answer(int status, std::string_view text) {
  nlohmann::ordered_json j;
  j["detail"] = std::string(text);
  return {status, dump_json(j)};
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars rejects a leading '+', trailing text and out-of-range values: "42" gives 42, while
  // "+42", "42a" and "" give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---- records ------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const ServiceAudio& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["url"] = a.url;
  j["name"] = a.name;
  j["size"] = a.size;
  j["mime"] = a.mime;
  return j;
}

nlohmann::ordered_json to_json(const ServiceMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["title"] = m.title;
  j["body"] = m.body;
  // Empty optionals become JSON null, so every key is present in each message object.
  j["link"] = m.link ? nlohmann::ordered_json(*m.link) : nullptr;
  j["channel_id"] = m.channel_id ? nlohmann::ordered_json(*m.channel_id) : nullptr;
  j["level"] = m.level;
  j["type"] = m.type;
  j["images"] = m.images;
  j["cover"] = m.cover ? nlohmann::ordered_json(*m.cover) : nullptr;
  j["audio"] = m.audio ? to_json(*m.audio) : nullptr;
  j["is_recalled"] = m.is_recalled;
  j["created_at"] = m.created_at;
  return j;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::detail(int status, std::string_view text) {
  return json(status, nlohmann::json{{"detail", std::string(text)}});
}

// Only the mode is set; for close and reset the status and body are never sent.
Reply Reply::dropped(ReplyMode mode) {
  Reply r;
  r.mode = mode;
  return r;
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equal_ci(h.first, name); });
}

// Returns the first match; an empty string means either absent or empty, which has_header tells
// apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_ci(k, name)) return v;
  }
  return {};
}

std::optional<std::string> RecordedRequest::param(std::string_view key) const {
  auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Parses without exceptions; an invalid body yields a discarded value that callers must check.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

// ---- lifecycle ----------------------------------------------------------------------------------

TestService::Impl::Impl(ServiceOptions o) : options(std::move(o)) {}

TestService::TestService(const ServiceOptions& options) : impl_(std::make_unique<Impl>(options)) {
  // A client that has gone away must fail a write, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  Impl& im = *impl_;
  im.install_routes();

  // Each open stream keeps a pool thread busy until it ends, so at least four workers are always
  // created.
  const std::size_t threads = std::max<std::size_t>(options.threads, 4);
  im.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // With keep_alive off each connection carries a single request.
  im.server.set_keep_alive_max_count(options.keep_alive ? 100 : 1);
  // Returns Unhandled so the request still goes on to normal routing.
  im.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("multipart/form-data", 0) == 0) {
      // The request object is httplib's own mutable local; only the view given here is const.
      auto& r = const_cast<httplib::Request&>(req);
      // Headers is a multimap; erasing first keeps a single Content-Type rather than two.
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kMultipartType, type);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) {
    im.on_request(req, res);
  };
  // ".*" sends every path to on_request, which dispatches through its own route table.
  im.server.Get(".*", handler);
  im.server.Post(".*", handler);
  im.server.Put(".*", handler);
  im.server.Patch(".*", handler);
  im.server.Delete(".*", handler);
  im.server.Options(".*", handler);

  if (options.port == 0) {
    im.port = im.server.bind_to_any_port(options.host);
    if (im.port <= 0) throw std::runtime_error("test service: cannot bind " + options.host);
  } else {
    if (!im.server.bind_to_port(options.host, options.port)) {
      throw std::runtime_error("test service: cannot bind " + options.host + ":" +
                               std::to_string(options.port));
    }
    im.port = options.port;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  im.base_url = "http://" + (v6 ? "[" + options.host + "]" : options.host) + ":" +
                std::to_string(im.port);
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  // This httplib has no wait_until_ready; stop() before the loop runs would be lost.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every millisecond for up to ten seconds; on timeout it stops and joins before throwing,
  // so the thread never outlives impl_.
  while (!im.server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      im.server.stop();
      im.thread.join();
      throw std::runtime_error("test service: server did not start");
    }
    std::this_thread::sleep_for(1ms);
  }
}

// stop() may already have run; join_mutex and joinable() make a second call skip the join.
TestService::~TestService() { stop(); }

std::string TestService::base_url() const { return impl_->base_url; }
int TestService::port() const { return impl_->port; }

// Waking pauses and subscriber waits before stopping the server lets delayed replies and open
// streams end promptly instead of running out their delays.
void TestService::stop() {
  Impl& im = *impl_;
  {
    // Taken so that a pause() between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(im.stop_mutex);
    im.stopping = true;
  }
  im.stop_cv.notify_all();
  {
    std::lock_guard lock(im.store_mutex);
    // Done under store_mutex so the subscriber list cannot change during the loop.
    for (auto& s : im.subscribers) s->cv.notify_all();
  }
  std::lock_guard lock(im.join_mutex);
  if (im.thread.joinable()) {
    im.server.stop();
    im.thread.join();
  }
}

bool TestService::Impl::pause(std::chrono::milliseconds d) {
  // A zero or negative delay returns at once, without taking the lock.
  if (d <= std::chrono::milliseconds::zero()) return !stopping;
  std::unique_lock lock(stop_mutex);
  // wait_for returns true when `stopping` became true, hence the negation.
  return !stop_cv.wait_for(lock, d, [this] { return stopping.load(); });
}

// ---- requests -----------------------------------------------------------------------------------

RecordedRequest TestService::Impl::record(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  // The query is the raw, undecoded text after the first '?'.
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.params.insert(req.params.begin(), req.params.end());
  const bool multipart = req.has_header(kMultipartType);
  for (const auto& [k, v] : req.headers) {
    if (is_pseudo_header(k)) continue;
    // For multipart requests the real type is taken back from the hidden header.
    if (multipart && equal_ci(k, "Content-Type")) {
      rec.headers.emplace_back(k, req.get_header_value(kMultipartType));
    } else {
      rec.headers.emplace_back(k, v);
    }
  }
  rec.body = req.body;
  {
    std::lock_guard lock(log_mutex);
    // Logged before any script or route runs, so closed and reset requests also appear in the log.
    log.push_back(rec);
  }
  // Wakes wait_for_requests.
  log_cv.notify_all();
  return rec;
}

std::optional<Reply> TestService::Impl::take_script(const RecordedRequest& rec) {
  std::lock_guard lock(script_mutex);
  // The first match in insertion order wins; entries without `once` answer every later matching
  // request.
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->method != rec.method || !path_matches(it->path, rec)) continue;
    Reply r = it->reply;
    if (r.once) scripts.erase(it);
    return r;
  }
  return std::nullopt;
}

std::optional<StreamScript> TestService::Impl::take_stream_script() {
  std::lock_guard lock(script_mutex);
  if (stream_scripts.empty()) return std::nullopt;
  // Stream scripts are used in order; a front script without `once` serves every later stream and
  // the ones queued behind it are never reached.
  StreamScript s = stream_scripts.front();
  if (s.once) stream_scripts.erase(stream_scripts.begin());
  return s;
}

void TestService::Impl::on_request(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec = record(req);
  if (auto reply = take_script(rec)) {
    serve_reply(*reply, req, res);
    return;
  }
  // Scripts are checked first, so a plain script for GET /api/stream replaces the stream entirely.
  if (rec.path == "/api/stream" && rec.method == "GET") {
    if (auto script = take_stream_script()) {
      serve_scripted_stream(std::move(*script), req, res);
    } else {
      serve_store_stream(rec, req, res);
    }
    return;
  }
  Answer a = route(rec);
  res.status = a.status;
  res.set_content(a.body, a.content_type);
}

void TestService::Impl::serve_reply(const Reply& reply, const httplib::Request& req,
                                    httplib::Response& res) {
  // If stop() arrives during the delay, the connection is closed without an answer.
  if (!pause(reply.delay)) {
    close_connection(connection_fd(req));
    return;
  }
  switch (reply.mode) {
    case ReplyMode::close:
      close_connection(connection_fd(req));
      res.status = 500;  // never reaches the client
      return;
    case ReplyMode::reset:
      reset_connection(connection_fd(req));
      res.status = 500;
      return;
    case ReplyMode::answer:
    case ReplyMode::truncate: break;
  }
  // A Content-Type from the reply is passed as the type argument of set_content or the provider,
  // not set as a separate header.
  std::string type = "application/json";
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) {
    if (equal_ci(k, "Content-Type")) {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (reply.mode == ReplyMode::answer) {
    res.set_content(reply.body, type);
    return;
  }
  // The announced length is the whole body; a provider that fails after the first part makes
  // httplib drop the connection.
  const std::string body = reply.body;
  // With a 10-byte body and truncate_at 4, the response announces 10 bytes, sends 4 and then
  // drops; a truncate_at past the end is clamped to the body size.
  const std::size_t cut = std::min(reply.truncate_at, body.size());
  res.set_content_provider(body.size(), type,
                           [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset == 0 && cut > 0) sink.write(body.data(), cut);
                             return false;
                           });
}

// ---- streams ------------------------------------------------------------------------------------

namespace {

// Raises the stream count on creation and lowers it on destruction; the release callbacks reset
// it, which keeps open_streams accurate however a stream ends.
struct StreamCounter {
  explicit StreamCounter(std::atomic<std::size_t>& c) : count(c) { ++count; }
  ~StreamCounter() { --count; }
  StreamCounter(const StreamCounter&) = delete;
  StreamCounter& operator=(const StreamCounter&) = delete;
  std::atomic<std::size_t>& count;
};

}  // namespace

void TestService::Impl::serve_scripted_stream(StreamScript script, const httplib::Request& req,
                                              httplib::Response& res) {
  // Kept in a shared_ptr because the provider lambda must be copyable while State, holding a
  // unique_ptr, is not; its fields persist between provider calls.
  struct State {
    StreamScript script;
    std::size_t next = 0;
    int fd = -1;
    std::unique_ptr<StreamCounter> counter;
  };
  auto st = std::make_shared<State>();
  st->script = std::move(script);
  st->fd = connection_fd(req);
  st->counter = std::make_unique<StreamCounter>(streams);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st](std::size_t, httplib::DataSink& sink) {
        // One chunk per call: pause first, then write; a chunk with no bytes acts as a pure pause.
        if (st->next < st->script.chunks.size()) {
          const StreamChunk& c = st->script.chunks[st->next++];
          if (!pause(c.pause)) return false;
          if (c.bytes.empty()) return true;
          return sink.write(c.bytes.data(), c.bytes.size());
        }
        switch (st->script.end) {
          // done() ends the chunked body properly, with its final chunk.
          case StreamEnd::close: sink.done(); return true;
          case StreamEnd::reset: reset_connection(st->fd); return false;
          case StreamEnd::hold:
            // Hold keeps the connection open and checks every 50 ms whether the service stops or
            // the client leaves.
            if (!pause(std::chrono::milliseconds(50)) || peer_gone(st->fd)) return false;
            return true;
        }
        return false;
      },
      [st](bool) { st->counter.reset(); });
}

void TestService::Impl::serve_store_stream(const RecordedRequest& rec, const httplib::Request& req,
                                           httplib::Response& res) {
  // Without last_id, 0 is passed; an invalid value gets a 422 before authentication is tried.
  std::int64_t last_id = 0;
  if (auto v = rec.param("last_id")) {
    auto parsed = parse_int64(*v);
    if (!parsed) {
      Answer a = detail_answer(422, "参数 last_id 无效");
      res.status = a.status;
      res.set_content(a.body, a.content_type);
      return;
    }
    last_id = *parsed;
  }
  auto sub = std::make_shared<StreamSubscriber>();
  {
    // Authentication reads the token store, so it also runs under store_mutex.
    std::lock_guard lock(store_mutex);
    Answer error;
    if (!authenticate_locked(rec, error)) {
      res.status = error.status;
      res.set_content(error.body, error.content_type);
      return;
    }
    // Backlog and subscription under one lock: no message is lost or sent twice.
    for (const ServiceMessage& m : backlog_locked(last_id)) {
      sub->frames.push_back(event_frame(m.type, m.id, to_json(m)));
    }
    subscribers.push_back(sub);
  }
  struct State {
    std::shared_ptr<StreamSubscriber> sub;
    int fd = -1;
    std::chrono::steady_clock::time_point last_write;
    std::unique_ptr<StreamCounter> counter;
  };
  auto st = std::make_shared<State>();
  st->sub = sub;
  st->fd = connection_fd(req);
  st->last_write = std::chrono::steady_clock::now();
  st->counter = std::make_unique<StreamCounter>(streams);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st](std::size_t, httplib::DataSink& sink) {
        // Frames are swapped out under the subscriber lock and written after it is released, so
        // broadcast_locked never waits on a slow socket.
        std::deque<std::string> frames;
        {
          std::unique_lock lock(st->sub->mutex);
          // Wakes at least every 100 ms so the peer check and ping timing run even while nothing
          // is queued.
          st->sub->cv.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return !st->sub->frames.empty() || stopping.load(); });
          frames.swap(st->sub->frames);
        }
        // On stop the body ends cleanly; frames taken in this call are not written.
        if (stopping) {
          sink.done();
          return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (frames.empty()) {
          if (peer_gone(st->fd)) return false;
          const auto ping = options.stream_ping;
          // With a 15 s ping and a last write 15.1 s ago, an SSE comment line is sent, which
          // clients ignore.
          if (ping.count() > 0 && now - st->last_write >= ping) frames.emplace_back(": ping\n\n");
        }
        for (const std::string& f : frames) {
          if (!sink.write(f.data(), f.size())) return false;
          // Only successful writes move last_write, so ping timing counts from the last real
          // output.
          st->last_write = now;
        }
        return true;
      },
      [this, st](bool) {
        {
          std::lock_guard lock(store_mutex);
          // Unsubscribing stops broadcast_locked from queueing frames for a closed stream.
          std::erase(subscribers, st->sub);
        }
        st->counter.reset();
      });
}

// Takes each subscriber's lock inside store_mutex, while providers take only the subscriber lock,
// so the two never wait on each other in opposite order.
void TestService::Impl::broadcast_locked(const std::string& frame) {
  for (auto& s : subscribers) {
    {
      std::lock_guard lock(s->mutex);
      s->frames.push_back(frame);
    }
    s->cv.notify_all();
  }
}

// ---- public API: scripting and log --------------------------------------------------------------

void TestService::script(std::string method, std::string path, Reply reply) {
  // Appended, so an earlier script for the same method and path is matched first.
  std::lock_guard lock(impl_->script_mutex);
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(reply)});
}

void TestService::script_stream(StreamScript script) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->stream_scripts.push_back(std::move(script));
}

void TestService::clear_scripts() {
  std::lock_guard lock(impl_->script_mutex);
  impl_->scripts.clear();
  impl_->stream_scripts.clear();
}

// Returns a copy, so callers can read it while requests keep arriving.
std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->log;
}

// Compares the path, so requests differing only in their query all match.
std::vector<RecordedRequest> TestService::requests(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard lock(impl_->log_mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void TestService::clear_requests() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->log.clear();
}

// Waits until the log holds n entries in total, counting those from before the call;
// clear_requests resets that count.
bool TestService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->log_mutex);
  return impl_->log_cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

std::size_t TestService::open_streams() const { return impl_->streams.load(); }

// Polled every 2 ms because the count is an atomic without a condition variable; it returns true
// at once when n streams are already open.
bool TestService::wait_for_streams(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->streams.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace velmora::testing

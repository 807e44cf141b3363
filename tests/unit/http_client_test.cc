/*
 * Tests for HttpClient and its helpers, run against cpp-httplib servers in this process on
 * loopback ports. HttpClientTest starts two TestServers with the same routes. Each records the
 * method, path and headers of a request before routing it, so a test can check what actually
 * arrived. RawServer keeps the request head byte for byte, for details a parsing server would
 * hide. Slow routes block on a shared Gate that TearDown opens before stopping the servers, and
 * /stream paces its chunks by ChunkAcks, which counts the client's on_data calls. The
 * free-standing tests cover multipart bodies, MIME parsing, error texts and URL encodings.
 */
#include "core/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/runtime/task_runtime.h"
#include "support/wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;

using testing::Gate;

// Counts chunks the client received, so the server can wait for each one before the next.
class ChunkAcks {
 public:
  void received() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    // The notify happens after the lock is released, so a woken waiter can take the mutex at once.
    // The waiter still sees the new count because the count was written under the lock.
    cv_.notify_all();
  }
  // Waits at most 2 s for at least n acknowledgements and returns false on timeout, so a client
  // that never acknowledges makes /stream count a late chunk instead of hanging. The predicate
  // also covers acknowledgements that arrived before the wait began.
  bool wait_for_count(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 2s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Only read or written while mutex_ is held.
  int count_ = 0;
};

// A copy of one request as the server saw it, so the record outlives httplib's request object.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
};

// A cpp-httplib server on 127.0.0.1 with an ephemeral port that records every request.
class TestServer {
 public:
  // SetUp registers every route through this before start(), so no route is added while the
  // listener thread runs.
  httplib::Server& http() { return server_; }

  void start() {
    // Recorded before the handler runs, so a request is on record before its answer leaves.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.headers});
      // Returning Unhandled lets routing go on to the registered handler; this hook only records
      // the request.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Port 0 binding lets the OS pick a free port; a result that is not positive means binding
    // failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until stop(), so it runs on its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Polls up to 5 s for the accept loop to run, so a test's first request does not race the
    // listener.
    const auto deadline = Clock::now() + 5s;
    while (!server_.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server_.is_running());
  }

  // stop() makes listen_after_bind return. The joinable check lets this run even when start()
  // failed before it created the thread.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // Returns a copy taken under the lock, because server threads keep appending while the test
  // reads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A port on which nothing listens: bound once, then closed.
int closed_port() {
  // Binding to port 0 makes the kernel assign a free loopback port. getsockname reads that port
  // back. The socket is closed without ever listening, so a later connect to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order and is converted for use in URLs.
  return ntohs(addr.sin_port);
}

// Scans the client's headers in order and returns the value of the first name that matches,
// ignoring ASCII case; nullopt if none match. The length check comes first so that std::equal
// never reads past the end of name. For example, "x-reply" finds "X-Reply".
std::optional<std::string> header_of(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// Looks the name up with the server's own header map, so matching follows httplib::Headers' key
// comparison rather than the loop in header_of.
std::optional<std::string> seen_header(const httplib::Headers& headers, const std::string& name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Accepts one connection on 127.0.0.1, keeps the request head as it came over the wire and
// answers 204; for what a parsing server would hide.
class RawServer {
 public:
  // Listens on a free loopback port with a backlog of one. The 5 s receive timeout on the
  // listening socket bounds accept() when no client ever connects. The serve thread then handles
  // exactly one connection.
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { serve(); });
  }
  // Shuts the listening socket down first to wake a serve thread still blocked in accept(), so
  // join cannot hang. The descriptor is closed only after the join, so it is never closed while
  // serve() may still use it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The head, once the client's request is over.
  std::string head() {
    // Joining makes head_ fully written and visible to this thread. An empty thread takes its
    // place so the destructor still has a joinable thread to join.
    thread_.join();
    thread_ = std::thread([] {});
    return head_;
  }

 private:
  // Reads until the blank line that ends the head. Any body bytes that came along in the same recv
  // are dropped when head_ is cut. head_ ends with the last header's CRLF, without the empty line.
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    timeval limit{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      // A closed connection or the 5 s receive timeout ends the read, even without a complete
      // head.
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    head_ = data.substr(0, data.find("\r\n\r\n") + 2);
    // 204 carries no body. Connection: close tells the client not to reuse a connection this
    // server will not read again.
    const std::string_view answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// Builds a request with only its URL set; every other field keeps HttpRequest's defaults.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Two servers with identical routes, so redirect tests can land on another port and tell from each
// server's record where a request went.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_routes(main_);
    register_routes(other_);
    main_.start();
    other_.start();
  }

  // Opens the gate first so handlers blocked in gate_.wait() return. Otherwise stopping a server
  // would wait on them. This also ends the /endless loop before its 5 s deadline.
  void TearDown() override {
    gate_.open();
    main_.stop();
    other_.stop();
  }

  void register_routes(TestServer& server) {
    auto& http = server.http();
    // Status 201, X-Reply and X-Method show that this handler ran and which method reached it. The
    // body comes back unchanged, typed application/json whatever was sent.
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "application/json");
    };
    http.Get("/echo", echo);
    http.Post("/echo", echo);
    http.Patch("/echo", echo);
    http.Delete("/echo", echo);
    http.Get("/land", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("landed", "text/plain");
    });
    // The Location comes from the `to` query parameter, so each test picks the target. The body
    // "moved" is what a following client must drop.
    http.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
      res.set_content("moved", "text/plain");
    });
    // Redirects to itself forever, so only the client's redirect limit ends the chain.
    http.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // Blocks before any part of the answer is written, so the client is left waiting for the head
    // until the gate opens.
    http.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    // The head promises 100 bytes; 10 come, then the connection closes (or, for /stall-body,
    // nothing more comes until the test ends).
    http.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // A provider that returns false makes httplib abandon the response after the 10 bytes it
      // wrote, short of the 100 the head announced.
      res.set_content_provider(100, "text/plain",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    http.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      // Same announced length, but the connection stays open and silent after 10 bytes, so only
      // the client's own timeout can end the body.
      res.set_content_provider(100, "text/plain",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 gate_.wait();
                                 return false;
                               });
    });
    // Three chunks; each after the client acknowledged the one before.
    http.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      // X-Stream lets on_head confirm it got this route's head. Before chunk i, for i above zero,
      // the provider waits for i acknowledgements. For example, "three" waits for a count of 2. If
      // it waits in vain, it counts a late chunk and sends anyway. A failed write means the client
      // is gone.
      res.set_header("X-Stream", "on");
      res.set_chunked_content_provider("text/event-stream",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         const char* parts[] = {"one,", "two,", "three"};
                                         for (int i = 0; i < 3; ++i) {
                                           if (i > 0 && !acks_.wait_for_count(i))
                                             late_chunks_.fetch_add(1);
                                           if (!sink.write(parts[i], std::strlen(parts[i])))
                                             return false;
                                         }
                                         // Sends the terminating chunk, so the client sees a
                                         // complete body.
                                         sink.done();
                                         return true;
                                       });
    });
    http.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      // Writes "tick" about every 5 ms until the gate opens, 5 s pass, or a write fails because
      // the client stopped the transfer. Returning false then aborts instead of finishing the
      // body.
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline && !gate_.wait(5ms)) {
          if (!sink.write("tick", 4)) return false;
        }
        return false;
      });
    });
    http.Get("/stall-stream", [this](const httplib::Request&, httplib::Response& res) {
      // One chunk, then silence on an open connection until the gate opens. Returning false means
      // no terminating chunk is ever sent.
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        gate_.wait();
        return false;
      });
    });
    http.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      // Held because the handler writes upload_ on a server thread while the test reads it on its
      // own thread after the answer.
      std::lock_guard lock(upload_mutex_);
      upload_ = req.get_file_value("file");
      res.set_content("stored", "text/plain");
    });
    http.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // Answers the client's source port. Two equal answers mean both requests used the same TCP
      // connection.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    http.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // matches[1] is the captured digits, echoed back so concurrent callers can pair each answer
      // with its request.
      res.set_content(req.matches[1].str(), "text/plain");
    });
  }

  Gate gate_;  // holds slow handlers until the test ends, so stopping never waits long
  // Written by on_data on the client side and waited on by the /stream provider on a server
  // thread.
  ChunkAcks acks_;
  // Atomic because a server thread increments it while the test thread reads it.
  std::atomic<int> late_chunks_{0};
  std::mutex upload_mutex_;
  httplib::MultipartFormData upload_;
  // Declared after the state their handlers reach through this, so they are destroyed before that
  // state.
  TestServer main_;
  TestServer other_;
};

// ---------------------------------------------------------------------------------------------
// Requests and answers

TEST_F(HttpClientTest, JsonPostRoundTripCarriesHeadersStatusAndBody) {
  // The client sets no Content-Type of its own, so here it is given explicitly and checked on both
  // ends.
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = main_.url("/echo");
  request.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  request.body = R"({"password":"p","username":"u"})";

  const auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(header_of(response->headers, "X-Reply"), "yes");
  EXPECT_EQ(header_of(response->headers, "Content-Type"), "application/json");
  EXPECT_EQ(response->body, *request.body);
  // Absent when the whole body arrived.
  EXPECT_FALSE(response->body_error.has_value());

  // The pre-routing hook recorded the request before its answer left, so the record is complete
  // once send returns.
  const auto seen = main_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen_header(seen[0].headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(seen_header(seen[0].headers, "Content-Type"), "application/json");
}

TEST(HttpClientWire, HeadGoesOutAsGivenWithoutLibcurlAdditions) {
  // RawServer shows the head as sent, which the parsing TestServer would normalise.
  RawServer raw;
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = raw.url("/api/x?a=1");
  request.headers = {{"X-Empty", ""}, {"X-Trace", "a b"}};
  request.body = std::string(2000, 'x');
  const auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 204);
  // head() waits for the serve thread, so the head is complete here.
  const std::string head = raw.head();
  // The request line keeps the path and query exactly as given in the URL.
  EXPECT_TRUE(head.starts_with("POST /api/x?a=1 HTTP/1.1\r\n")) << head;
  // An empty value goes out as an empty header rather than being dropped.
  EXPECT_THAT(head, ::testing::HasSubstr("\r\nX-Empty:\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("\r\nX-Trace: a b\r\n"));
  // 2000 bytes of 'x' go out with an exact Content-Length, so nothing is chunked.
  EXPECT_THAT(head, ::testing::HasSubstr("\r\nContent-Length: 2000\r\n"));
  // No Content-Type is invented for a body that has none, and no Expect header holds the body
  // back.
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Content-Type")));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Expect")));
}

struct MethodCase {
  const char* method;
  std::optional<std::string> body;
};

// Covers bodiless GET, DELETE and POST, a small JSON POST, a PATCH, and a body large enough to
// tempt an Expect header. Every case goes through one client in turn.
TEST_F(HttpClientTest, SendsEachMethodWithItsBodyAndNoAddedContentTypeOrExpect) {
  const std::vector<MethodCase> cases = {
      {"GET", std::nullopt},
      {"DELETE", std::nullopt},
      {"POST", std::nullopt},
      {"POST", std::string("{}")},
      {"PATCH", std::string(R"({"display_name":null})")},
      // Large enough that libcurl would otherwise ask for "100 Continue".
      {"POST", std::string(5000, 'x')},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body " + std::to_string(c.body ? c.body->size() : 0));
    HttpRequest request;
    request.method = c.method;
    request.url = main_.url("/echo");
    request.body = c.body;
    // The count before each send lets each iteration check only its own request.
    const std::size_t before = main_.seen().size();
    const auto response = client.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 201);
    const auto seen = main_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& last = seen.back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(header_of(response->headers, "X-Method"), c.method);
    // An absent body echoes back as an empty one.
    EXPECT_EQ(response->body, c.body.value_or(""));
    EXPECT_FALSE(last.headers.count("Content-Type"));
    EXPECT_FALSE(last.headers.count("Expect"));
  }
}

TEST_F(HttpClientTest, ReusesTheConnectionForTheNextRequest) {
  HttpClient client;
  // /port returns the client's source port. An equal answer shows the second request reused the
  // first connection instead of opening a new one.
  const auto first = client.send(get(main_.url("/port")));
  const auto second = client.send(get(main_.url("/port")));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->body, second->body);
}

TEST_F(HttpClientTest, ServesSeveralThreadsAtOnce) {
  HttpClient client;
  // 4 threads × 25 requests make 100 concurrent requests through one client. Each number t*1000+i
  // is unique: thread 2's request 7 asks /n/2007, so an answer handed to the wrong caller shows up
  // as a wrong body.
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        const auto response = client.send(get(main_.url("/n/" + n)));
        // Failures are counted atomically and checked once after all joins.
        if (!response || response->status != 200 || response->body != n) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Failures

struct BuilderCase {
  const char* name;
  std::string url_path;  // appended to the server URL unless `url` is set
  std::optional<std::string> url;
  HttpHeaders headers;
};

TEST_F(HttpClientTest, UnbuildableRequestsAreBuilderErrorsAndSendNothing) {
  // Header cases carry CR, LF, NUL, a space in the name or an empty name. URL cases are
  // unparseable, hostless, contain a raw space, or use a scheme other than http. Each must fail as
  // kBuilder in both send and send_streaming.
  const std::vector<BuilderCase> cases = {
      {"CR in a value", "/echo", std::nullopt, {{"Authorization", "Bearer a\rb"}}},
      {"LF in a value", "/echo", std::nullopt, {{"Authorization", "Bearer a\nX-Evil: 1"}}},
      {"NUL in a value", "/echo", std::nullopt, {{"Authorization", std::string("a\0b", 3)}}},
      {"space in a name", "/echo", std::nullopt, {{"Bad Name", "v"}}},
      {"empty name", "/echo", std::nullopt, {{"", "v"}}},
      {"not a URL", "", "not a url", {}},
      {"empty URL", "", "", {}},
      {"no host", "", "http://", {}},
      {"space in the path", "", "http://127.0.0.1:1/a b", {}},
      {"other scheme", "", "ftp://127.0.0.1/x", {}},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes c.url when set; otherwise the path is appended to main_'s URL.
    HttpRequest request = get(c.url ? *c.url : main_.url(c.url_path));
    request.headers = c.headers;
    const auto response = client.send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, Kind::kBuilder);
    EXPECT_EQ(response.error().text(), "builder error");
    const auto streamed = client.send_streaming(request, {});
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, Kind::kBuilder);
  }
  // Only the header cases target main_, so this shows a bad header fails before anything is sent.
  EXPECT_TRUE(main_.seen().empty());
}

TEST_F(HttpClientTest, UnreachableServerIsASendError) {
  HttpClient client;
  // closed_port gives a refused connection. The error is kRequest, and its text carries the URL.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/auth/me";
  const auto response = client.send(get(url));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(), "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, TotalTimeOutBeforeTheHeadIsASendError) {
  // /slow-head never sends a head before 300 ms pass, so the timeout fails the whole send instead
  // of yielding a response.
  HttpClient client(HttpClientOptions{.total_timeout = 300ms});
  const auto start = Clock::now();
  const auto response = client.send(get(main_.url("/slow-head")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(),
            "error sending request for url (" + main_.url("/slow-head") + ")");
  // Ending well under 2 s shows the timeout ended the wait, not the gate opening in TearDown.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(HttpClientTest, BodyCutOffAfterTheHeadIsABodyErrorOfTheResponse) {
  struct Case {
    const char* path;
    std::chrono::milliseconds total_timeout;
  };
  // /cut closes early and gets 10 s so only the cut can end it. /stall-body goes silent and is
  // ended by its 300 ms total timeout. Both already delivered a 200 head, so send returns a
  // response with the partial body and a body error.
  for (const Case c : {Case{"/cut", 10s}, Case{"/stall-body", 300ms}}) {
    SCOPED_TRACE(c.path);
    HttpClient client(HttpClientOptions{.total_timeout = c.total_timeout});
    const auto response = client.send(get(main_.url(c.path)));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "0123456789");
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_EQ(response->body_error->text(),
              "request or response body error for url (" + main_.url(c.path) + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, AuthorizationFollowsARedirectOnlyToTheSameHostAndPort) {
  // Each case redirects from main_ through /redirect and states which server should see the
  // follow-up and whether it still carries Authorization. X-Trace must survive every redirect.
  struct Case {
    const char* name;
    std::string target;
    TestServer* lands_on;
    bool keeps_authorization;
  };
  // libcurl 7.88 compares host name, port and scheme with the first request's.
  const std::vector<Case> cases = {
      {"same host and port", main_.url("/land"), &main_, true},
      {"relative location", "/land", &main_, true},
      {"other host name", other_.url("/land", "localhost"), &other_, false},
      {"same host, other port", other_.url("/land"), &other_, false},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // form_encode keeps the target intact inside the query, and httplib decodes it back for the
    // handler.
    HttpRequest request = get(main_.url("/redirect?to=" + form_encode(c.target)));
    request.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "t1"}};
    // The count on the landing server before sending, so seen.back() below is this case's request.
    const std::size_t before = c.lands_on->seen().size();
    const auto response = client.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "landed");  // the redirect's own body is not kept
    const auto seen = c.lands_on->seen();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back().path, "/land");
    // count is either 0 or 1 here, so comparing count == 1 with the flag checks presence or
    // absence.
    EXPECT_EQ(seen.back().headers.count("Authorization") == 1, c.keeps_authorization);
    EXPECT_EQ(seen_header(seen.back().headers, "X-Trace"), "t1");
  }
}

// /loop exceeds the redirect limit; the ftp Location is refused. Both fail as redirect errors
// carrying the original URL. The expected record below is 11 for the loop plus 1 for the ftp case,
// whose own first request reached main_.
TEST_F(HttpClientTest, EndlessOrForbiddenRedirectsAreRedirectErrors) {
  HttpClient client;
  for (const std::string& url :
       {main_.url("/loop"), main_.url("/redirect?to=" + form_encode("ftp://127.0.0.1/x"))}) {
    SCOPED_TRACE(url);
    const auto response = client.send(get(url));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "error following redirect for url (" + url + ")");
  }
  // The loop stops after ten redirects: the first request and ten followed ones.
  EXPECT_EQ(main_.seen().size(), 11u + 1u);
}

// The updater's client: no plain http at all, redirects not followed, stalls ended.
TEST_F(HttpClientTest, RestrictedClientsRefuseHttpIgnoreRedirectsAndEndStalls) {
  // An http URL fails as kRequest before connecting, so main_ records nothing.
  HttpClient https_only(HttpClientOptions{.https_only = true});
  const auto plain = https_only.send(get(main_.url("/land")));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, HttpError::Kind::kRequest);
  EXPECT_TRUE(main_.seen().empty());

  // With following off, the 302 itself comes back as the answer. The single recorded request is
  // this one, since https_only sent none.
  HttpClient no_redirects(HttpClientOptions{.follow_redirects = false});
  const auto moved = no_redirects.send(get(main_.url("/redirect?to=/land")));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(main_.seen().size(), 1u);

  // With total_timeout at 0ms, only the 1 s stall_timeout can end the wait for the head that
  // /slow-head holds back; 4 s leaves room above it.
  HttpClient stalling(HttpClientOptions{.total_timeout = 0ms, .stall_timeout = 1s});
  const auto t0 = Clock::now();
  const auto stalled = stalling.send_streaming(get(main_.url("/slow-head")), {});
  EXPECT_FALSE(stalled.has_value());
  EXPECT_LT(Clock::now() - t0, 4s);
}

// ---------------------------------------------------------------------------------------------
// Abort

TEST_F(HttpClientTest, AbortEndsAWaitForTheHeadPromptly) {
  // /slow-head would hold the head until TearDown, so only the abort 200 ms in can end this send
  // under 1 s.
  HttpClient client;
  AbortState abort;
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    abort.abort();
  });
  const auto start = Clock::now();
  const auto response = client.send(get(main_.url("/slow-head")), &abort);
  const auto elapsed = Clock::now() - start;
  // Joined before the assertions, because an ASSERT returning early with a joinable thread would
  // end the process.
  aborter.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(),
            "error sending request for url (" + main_.url("/slow-head") + ")");
  EXPECT_LT(elapsed, 1s);
}

// Already aborted before sending, so the client fails with kRequest and main_ records nothing.
TEST_F(HttpClientTest, AbortedStateSendsNothing) {
  HttpClient client;
  AbortState abort;
  abort.abort();
  const auto response = client.send(get(main_.url("/echo")), &abort);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Kind::kRequest);
  EXPECT_TRUE(main_.seen().empty());
}

TEST_F(HttpClientTest, AbortEndsAWaitForTheNextBytesOfAStream) {
  // The aborter starts from the first on_data call, so the abort lands while the client waits for
  // bytes after "first" that never come. The joinable check keeps it to a single thread.
  HttpClient client(HttpClientOptions{.total_timeout = 0ms});
  AbortState abort;
  std::thread aborter;
  std::string received;
  HttpStreamHandlers handlers;
  handlers.on_data = [&](std::string_view chunk) {
    received.append(chunk);
    if (!aborter.joinable()) {
      aborter = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        abort.abort();
      });
    }
    return true;
  };
  const auto start = Clock::now();
  const auto status = client.send_streaming(get(main_.url("/stall-stream")), handlers, &abort);
  const auto elapsed = Clock::now() - start;
  // Joined whether or not data arrived, for the same reason as in the head test above.
  if (aborter.joinable()) aborter.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::kRequest);
  EXPECT_EQ(received, "first");
  EXPECT_LT(elapsed, 1s);
}

// ---------------------------------------------------------------------------------------------
// Streaming

TEST_F(HttpClientTest, StreamHandsOverTheHeadOnceThenEachChunkAsItArrives) {
  // on_head must run exactly once and before any on_data. Each on_data acknowledges its chunk,
  // which lets /stream send the next one.
  HttpClient client(HttpClientOptions{.total_timeout = 0ms});
  int heads = 0;
  std::string received;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const HttpHeaders& headers) {
    ++heads;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(header_of(headers, "X-Stream"), "on");
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    EXPECT_EQ(heads, 1);
    received.append(chunk);
    acks_.received();
    return true;
  };
  const auto status = client.send_streaming(get(main_.url("/stream")), handlers);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, "one,two,three");
  // Every chunk reached the handler before the server sent the next one.
  EXPECT_EQ(late_chunks_.load(), 0);
}

TEST_F(HttpClientTest, StreamHandlerAnsweringFalseStopsTheTransferAndAnswersTheStatus) {
  // One client runs all three stops and then a normal request. A handler's false counts as
  // success: the head's status comes back, not an error.
  HttpClient client(HttpClientOptions{.total_timeout = 0ms});
  {
    SCOPED_TRACE("stop in on_data");
    int chunks = 0;
    HttpStreamHandlers handlers;
    // The first call leaves chunks at 1 and returns true. The second makes it 2 and returns false,
    // so the transfer stops after exactly two of /endless's ticks.
    handlers.on_data = [&](std::string_view) { return ++chunks < 2; };
    const auto start = Clock::now();
    const auto status = client.send_streaming(get(main_.url("/endless")), handlers);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(chunks, 2);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  {
    SCOPED_TRACE("stop in on_head");
    bool got_data = false;
    HttpStreamHandlers handlers;
    // Refusing the head stops the transfer before any body byte reaches on_data.
    handlers.on_head = [](long, const HttpHeaders&) { return false; };
    handlers.on_data = [&](std::string_view) { return got_data = true; };
    const auto status = client.send_streaming(get(main_.url("/endless")), handlers);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 200);
    EXPECT_FALSE(got_data);
  }
  {
    SCOPED_TRACE("stop in on_tick while the body is quiet");
    std::string received;
    Clock::time_point first_bytes;
    HttpStreamHandlers handlers;
    handlers.on_data = [&](std::string_view chunk) {
      received.append(chunk);
      first_bytes = Clock::now();
      return true;
    };
    // Asked while nothing comes; the server stays quiet for 5 s after its first bytes.
    handlers.on_tick = [&] { return received.empty() || Clock::now() - first_bytes < 1500ms; };
    const auto status = client.send_streaming(get(main_.url("/stall-stream")), handlers);
    const auto ended = Clock::now() - first_bytes;
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(received, "first");
    EXPECT_GE(ended, 1500ms);
    EXPECT_LT(ended, 3500ms);
  }
  // A stopped transfer leaves the client usable.
  const auto after = client.send(get(main_.url("/land")));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "landed");
}

// The stream's connection probes a quiet peer, so that one gone without a word (a dropped network,
// a suspended laptop) is noticed within two minutes; other clients' connections do not.
TEST_F(HttpClientTest, KeepaliveConnectionsNoticeASilentDeadPeerWithinTwoMinutes) {
  // The same stream with the option on and off. The options are read from the client's live socket
  // while the first chunk is being handled.
  for (const bool keepalive : {true, false}) {
    SCOPED_TRACE(keepalive ? "keepalive" : "plain");
    HttpClient client(HttpClientOptions{.total_timeout = 0ms, .tcp_keepalive = keepalive});
    std::vector<int> options;  // SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT
    HttpStreamHandlers handlers;
    handlers.on_data = [&](std::string_view) {
      // The client's end of the connection is the socket in this process whose peer is the
      // server's port.
      for (int fd = 0; fd < 1024 && options.empty(); ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != main_.port()) {
          continue;
        }
        for (const auto& [level, name] : {std::pair{SOL_SOCKET, SO_KEEPALIVE},
                                          {IPPROTO_TCP, TCP_KEEPIDLE},
                                          {IPPROTO_TCP, TCP_KEEPINTVL},
                                          {IPPROTO_TCP, TCP_KEEPCNT}}) {
          int value = -1;
          socklen_t size = sizeof value;
          EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
          options.push_back(value);
        }
      }
      // Stopping after the first chunk ends the stalled stream at once.
      return false;
    };
    const auto status = client.send_streaming(get(main_.url("/stall-stream")), handlers);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[0] != 0, keepalive);
    if (keepalive) {
      // A dead peer is reported after the idle time plus one interval per unanswered probe. For
      // example, 60 s idle, 10 s interval and 6 probes give 120 s.
      const int noticed_after = options[1] + options[2] * options[3];
      EXPECT_LE(noticed_after, 120);
      EXPECT_GE(options[2], 5) << "probes too close together would flood a slow link";
    }
  }
}

TEST_F(HttpClientTest, StreamBodyCutOffIsABodyError) {
  // The head (200) and the 10 bytes reach the handlers. When the connection closes short of 100
  // bytes, send_streaming returns a body error instead of the status.
  HttpClient client(HttpClientOptions{.total_timeout = 0ms});
  long head_status = 0;
  std::string received;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const HttpHeaders&) {
    head_status = status;
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  const auto status = client.send_streaming(get(main_.url("/cut")), handlers);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "request or response body error for url (" + main_.url("/cut") + ")");
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(received, "0123456789");
}

TEST_F(HttpClientTest, StreamFailureBeforeTheHeadIsASendError) {
  // Refused before any head, so the error is a send error and on_head never runs.
  HttpClient client(HttpClientOptions{.total_timeout = 0ms});
  bool head = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long, const HttpHeaders&) { return head = true; };
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/stream";
  const auto status = client.send_streaming(get(url), handlers);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "error sending request for url (" + url + ")");
  EXPECT_FALSE(head);
}

// ---------------------------------------------------------------------------------------------
// Multipart

TEST_F(HttpClientTest, MultipartUploadReachesTheServerAsOneFilePart) {
  // The bytes include CR, LF, a NUL and "--", to show the body is carried byte for byte. The sv
  // literal keeps the NUL, which a plain C string would end at.
  const std::string bytes("\x89PNG\r\n\x1A\n\0\r\n--"sv);
  // The file name is non-ASCII UTF-8 and must reach the server unchanged.
  const MultipartBody form = multipart_file("file", "头像.png", "image/png", bytes);
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = main_.url("/upload");
  // form.content_type carries the boundary, so it has to be sent as the request's Content-Type.
  request.headers = {{"Content-Type", form.content_type}};
  request.body = form.body;
  const auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "stored");
  // Held because upload_ was written on a server thread.
  std::lock_guard lock(upload_mutex_);
  EXPECT_EQ(upload_.name, "file");
  EXPECT_EQ(upload_.filename, "头像.png");
  EXPECT_EQ(upload_.content_type, "image/png");
  EXPECT_EQ(upload_.content, bytes);
}

struct MultipartCase {
  const char* name;
  std::string_view filename;
  std::string_view bytes;
  std::string_view disposition_filename;
};

TEST(MultipartFile, WritesOnePartBetweenBoundaries) {
  // The last case shows escaping in the quoted file name: a quote becomes %22, CR %0D and LF %0A,
  // so no name can end the header line early.
  const std::vector<MultipartCase> cases = {
      {"plain", "a.png", "PNGDATA", "\"a.png\""},
      {"empty file name and content", "", "", "\"\""},
      {"quote and line breaks escaped", "a\"b\r\nc.png", "x", "\"a%22b%0D%0Ac.png\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MultipartBody form = multipart_file("file", c.filename, "image/png", c.bytes);
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(form.content_type.starts_with(prefix));
    const std::string boundary = form.content_type.substr(prefix.size());
    // RFC 2046: 1 to 70 characters, no quoting needed.
    ASSERT_FALSE(boundary.empty());
    EXPECT_LE(boundary.size(), 70u);
    // Boundary characters from RFC 2046 without the space, so the boundary needs no quotes.
    EXPECT_THAT(boundary, ::testing::MatchesRegex("[A-Za-z0-9'()+_,./:=?-]+"));
    const std::string expected =
        "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=" +
        std::string(c.disposition_filename) + "\r\n" + "Content-Type: image/png\r\n\r\n" +
        std::string(c.bytes) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(form.body, expected);
  }
  // Two identical calls get different boundaries, so a fresh boundary is made for every body.
  EXPECT_NE(multipart_file("f", "a", "image/png", "x").content_type,
            multipart_file("f", "a", "image/png", "x").content_type);
}

TEST(ParseMime, NormalisesValidTypesAndRefusesTheRest) {
  // Type, subtype and parameter names are trimmed and lowercased. Parameter values keep their
  // case, and separators become "; ". For example, "text/plain;charset=utf-8 ;  Format=Flowed"
  // becomes "text/plain; charset=utf-8; format=Flowed". Quoted values keep their escapes and inner
  // semicolons, and a trailing ';' is dropped. A missing part, inner space, parameter without '='
  // or name or value, unclosed quote, or any CR or LF gives nullopt.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"image/png", "image/png"},
      {"IMAGE/PNG", "image/png"},
      {"Image/SVG+XML", "image/svg+xml"},
      {" image/jpeg\t", "image/jpeg"},
      {"Text/Plain; Charset=UTF-8", "text/plain; charset=UTF-8"},
      {"text/plain;charset=utf-8 ;  Format=Flowed", "text/plain; charset=utf-8; format=Flowed"},
      {R"(text/plain; name="a \"b\";c")", R"(text/plain; name="a \"b\";c")"},
      {"image/png;", "image/png"},
      {"", std::nullopt},
      {"png", std::nullopt},
      {"/png", std::nullopt},
      {"image/", std::nullopt},
      {"image /png", std::nullopt},
      {"image/png extra", std::nullopt},
      {"image/png; charset", std::nullopt},
      {"image/png; =x", std::nullopt},
      {"image/png; a=", std::nullopt},
      {"image/png; a=\"open", std::nullopt},
      {"image/png\r\nX-Evil: 1", std::nullopt},
      {"image/png; a=\"x\r\ny\"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_mime(text), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Texts and encodings

TEST(HttpErrorText, NamesTheKindAndTheUrlWhenKnown) {
  // Kinds that carry a URL name it in parentheses. Builder, decode and upgrade errors are built
  // here without one.
  const std::vector<std::pair<HttpError, std::string>> cases = {
      {{Kind::kBuilder, std::nullopt}, "builder error"},
      {{Kind::kRequest, "http://h/a"}, "error sending request for url (http://h/a)"},
      {{Kind::kRedirect, "http://h/a"}, "error following redirect for url (http://h/a)"},
      {{Kind::kBody, "http://h/a"}, "request or response body error for url (http://h/a)"},
      {{Kind::kDecode, std::nullopt}, "error decoding response body"},
      {{Kind::kUpgrade, std::nullopt}, "error upgrading connection"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(FormEncode, KeepsAlnumAndFourMarksEncodesTheRest) {
  // Letters, digits and * - . _ stay as they are, and a space becomes '+'. Every other byte
  // becomes upper-case %XX, including '~', and a three-byte UTF-8 character gives three escapes.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"~", "%7E"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"/?#%", "%2F%3F%23%25"},
      {"\n\x7F", "%0A%7F"},
      {"中", "%E4%B8%AD"},
      {"-1", "-1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(form_encode(text), expected) << text;
}

TEST(EncodePathSegment, KeepsUnreservedEncodesTheRest) {
  // Unreserved characters, '~' included, stay as they are. A space becomes %20 and '/' becomes
  // %2F, so a value stays one segment. Only the exact segments "." and ".." have their dots
  // escaped; "..." is not a dot segment and stays.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"?#%+*", "%3F%23%25%2B%2A"},
      {"tick;x=1", "tick%3Bx%3D1"},
      {"中", "%E4%B8%AD"},
      // Dot segments would move the request to another path.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(encode_path_segment(text), expected) << text;
  }
}

}  // namespace
}  // namespace velmora

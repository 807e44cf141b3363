// A service that answers without end, or more than the memory holds, ends the request with the
// client's body error instead of taking the process down.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Serves the given routes on 127.0.0.1 until the test ends.
class LimitServer {
 public:
  LimitServer() {
    server_.Get("/sized", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(sized_bytes_, 'x'), "application/json");
    });
    // Chunked, with no end in sight: stops on its own only after 64 MiB.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json",
                                       [sent = std::size_t{0}](std::size_t,
                                                               httplib::DataSink& sink) mutable {
                                         static const std::string chunk(64 * 1024, 'y');
                                         if (sent >= (std::size_t{64} << 20)) {
                                           sink.done();
                                           return true;
                                         }
                                         sent += chunk.size();
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LimitServer() {
    server_.stop();
    thread_.join();
  }
  void set_sized(std::size_t bytes) { sized_bytes_ = bytes; }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::size_t sized_bytes_ = 0;
};

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(HttpAnswerLimit, BodiesUpToTheCapArriveWholeLongerOnesEndWithTheBodyError) {
  LimitServer server;
  HttpClient client;
  const std::string url = server.url("/sized");
  const std::string body_error = "request or response body error for url (" + url + ")";
  struct Case {
    std::size_t bytes;
    bool refused;
  };
  for (const Case c : {Case{kMaxAnswerBodyBytes, false}, Case{kMaxAnswerBodyBytes + 1, true}}) {
    SCOPED_TRACE(c.bytes);
    server.set_sized(c.bytes);
    const auto r = client.send(get(url));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    if (c.refused) {
      ASSERT_TRUE(r->body_error);
      EXPECT_EQ(r->body_error->text(), body_error);
      EXPECT_LE(r->body.size(), kMaxAnswerBodyBytes);
    } else {
      EXPECT_FALSE(r->body_error);
      EXPECT_EQ(r->body.size(), c.bytes);
    }
  }
}

TEST(HttpAnswerLimit, AnEndlessChunkedAnswerStopsAtTheCap) {
  LimitServer server;
  HttpClient client;
  const auto r = client.send(get(server.url("/endless")));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->kind, HttpError::Kind::kBody);
  EXPECT_LE(r->body.size(), kMaxAnswerBodyBytes);
}

// The address space this process uses now, in bytes.
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In the child of the death test: no address space beyond what the process has, and all of its
// free memory taken but 1 MiB, far below the body's size; then the request. Exits 0 for the body
// error.
[[noreturn]] void fetch_with_little_memory(HttpClient& client, const std::string& url) {
  const rlimit limit{address_space_in_use(), RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks;
  while (void* block = std::malloc(kBlock)) blocks.push_back(block);
  for (int i = 0; i < 16 && !blocks.empty(); ++i) {
    std::free(blocks.back());
    blocks.pop_back();
  }
  const auto r = client.send(get(url));
  const bool body_error = r && r->body_error && r->body_error->kind == HttpError::Kind::kBody;
  std::fprintf(stderr, "answer: %s\n", body_error ? "body error" : "other");
  std::_Exit(body_error ? 0 : 3);
}

// Memory running out while the body is stored ends the request with the body error; before, the
// exception unwound through libcurl's C frames and ended the process.
TEST(HttpAnswerLimitDeathTest, MemoryRunningOutWhileStoringTheBodyIsABodyError) {
  GTEST_FLAG_SET(death_test_style, "fast");
  LimitServer server;
  const std::string url = server.url("/sized");
  HttpClient client;
  // Connect once in the parent with a small answer, so the child needs no new handles beyond
  // the pooled one (and no large block freed earlier is left to reuse).
  server.set_sized(16);
  ASSERT_TRUE(client.send(get(url)));
  server.set_sized(kMaxAnswerBodyBytes - 1);
  EXPECT_EXIT(fetch_with_little_memory(client, url), ::testing::ExitedWithCode(0),
              "answer: body error");
}

}  // namespace
}  // namespace velmora

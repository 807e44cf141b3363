#include "desktop/picture_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// A PNG header of `width` x `height`; the checker reads no further.
std::string png(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  return out + std::string(9, '\0');
}

const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32"/>)";

TEST(PictureSource, ReadsTheAddressOnlyFromThePictureRoute) {
  struct Case {
    const char* uri;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"app://localhost/picture?src=https%3A%2F%2Fe.cn%2Fa%20b.png%3Fx%3D1%26y%3D2",
       "https://e.cn/a b.png?x=1&y=2"},
      {"app://localhost/picture?w=1&src=data%3Aimage%2Fpng%3Bbase64%2CAA%2B%2F#x",
       "data:image/png;base64,AA+/"},
      {"app://localhost/picture?src=", std::nullopt},
      {"app://localhost/picture?source=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://localhost/picture", std::nullopt},
      {"app://localhost/pictures?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://localhost/assets/picture?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://elsewhere/picture?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"https://localhost/picture?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(picture_source(c.uri), c.source) << c.uri;
}

// An ordinary picture host on 127.0.0.1.
class PictureHost {
 public:
  PictureHost() {
    const auto serve = [this](const char* path, std::string type, std::string bytes) {
      server_.Get(path, [type = std::move(type), bytes = std::move(bytes)](const httplib::Request&,
                                                                           httplib::Response& res) {
        res.set_header("Cache-Control", "public, max-age=600");
        res.set_header("ETag", "\"v1\"");
        res.set_header("Set-Cookie", "id=1");
        res.set_content(bytes, type);
      });
    };
    serve("/a.png", "image/png", png(640, 320));
    serve("/huge.png", "image/png", png(16000, 16000));
    serve("/lies.png", "text/html", png(64, 32));
    serve("/a.svg", "image/svg+xml", kSvg);
    serve("/plain.svg", "text/plain", kSvg);
    serve("/page", "text/html", "<!doctype html><p>secret</p>");
    serve("/big.png", "image/png", png(64, 32) + std::string(5000, '\0'));
    server_.Get("/stream.png", [](const httplib::Request&, httplib::Response& res) {
      // No length announced: the count of what arrives stops it.
      res.set_chunked_content_provider("image/png", [](std::size_t, httplib::DataSink& sink) {
        const std::string piece = png(64, 32) + std::string(1000, '\0');
        for (int i = 0; i < 10; ++i) {
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    server_.Get("/slow.png", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content(png(64, 32), "image/png");
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/a.png"));
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    server_.Get("/gone.png",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PictureHost() {
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

PictureFetcher::Options small_limits() {
  PictureFetcher::Options options;
  options.limits.max_bytes = 4096;
  options.total_timeout = 1500ms;
  return options;
}

TEST(PictureFetcher, PassesOnlyPicturesWithinTheLimits) {
  PictureHost host;
  PictureFetcher fetcher(small_limits());
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> mime;  // none: refused
  };
  const Case cases[] = {
      {"a PNG", host.url("/a.png"), "image/png"},
      {"a PNG sent as a web page", host.url("/lies.png"), "image/png"},
      {"an SVG as such", host.url("/a.svg"), "image/svg+xml"},
      {"after a redirect", host.url("/moved"), "image/png"},
      {"a PNG of 16000 x 16000", host.url("/huge.png"), std::nullopt},
      {"an SVG sent as text", host.url("/plain.svg"), std::nullopt},
      {"a web page", host.url("/page"), std::nullopt},
      {"a length over the limit", host.url("/big.png"), std::nullopt},
      {"more bytes than the limit, no length", host.url("/stream.png"), std::nullopt},
      {"an error answer", host.url("/gone.png"), std::nullopt},
      {"too slow", host.url("/slow.png"), std::nullopt},
      {"a redirect to a file", host.url("/to-file"), std::nullopt},
      {"a base64 data: PNG",
       "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA=", "image/png"},
      {"a data: SVG", "data:image/svg+xml,%3Csvg%20xmlns%3D%22http://www.w3.org/2000/svg%22/%3E",
       "image/svg+xml"},
      {"a data: SVG without its type", "data:,%3Csvg/%3E", std::nullopt},
      {"a data: address without data", "data:image/png;base64", std::nullopt},
      {"a data: address too long to be within the limit",
       "data:image/png;base64," + std::string(20000, 'A'), std::nullopt},
      {"a local file", "file:///etc/passwd", std::nullopt},
      {"another scheme", "ftp://127.0.0.1/a.png", std::nullopt},
      {"no address", "https:///a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    const PictureResult result = fetcher.load(c.source);
    ASSERT_EQ(result.has_value(), c.mime.has_value())
        << c.name << ": " << (result ? std::string(result->mime) : result.error());
    if (result) {
      EXPECT_EQ(result->mime, *c.mime) << c.name;
    }
  }
}

TEST(PictureFetcher, KeepsTheServersCacheHeadersAndTheBytes) {
  PictureHost host;
  PictureFetcher fetcher(small_limits());
  const PictureResult result = fetcher.load(host.url("/a.png"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->bytes, png(640, 320));
  EXPECT_EQ(result->cache_headers,
            (HttpHeaders{{"Cache-Control", "public, max-age=600"}, {"ETag", "\"v1\""}}));
}

TEST(PictureFetcher, AnswersOnAWorkerAndEndsRunningFetchesWhenItGoes) {
  PictureHost host;
  std::promise<PictureResult> answered;
  auto fetcher = std::make_unique<PictureFetcher>(small_limits());
  fetcher->fetch(host.url("/a.png"), [&](PictureResult r) { answered.set_value(std::move(r)); });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());

  PictureFetcher::Options patient = small_limits();
  patient.total_timeout = 30s;
  fetcher = std::make_unique<PictureFetcher>(patient);
  std::promise<PictureResult> cut;
  fetcher->fetch(host.url("/slow.png"), [&](PictureResult r) { cut.set_value(std::move(r)); });
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  fetcher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto ended = cut.get_future();
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

}  // namespace
}  // namespace velmora::desktop

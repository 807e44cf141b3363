/*
 * Runs PictureFetcher against local cpp-httplib servers that misbehave in chosen ways: types that
 * lie, oversized or endless bodies, slow answers, redirects and cache headers. The tests check
 * which fetches succeed, what bytes and headers come back, and how fetches share workers per host,
 * SVG drawing turns and a budget of bytes in flight. PictureHost serves the routes and counts
 * requests per path. Answers gathers asynchronous results in slots the test thread waits on, and
 * eventually polls a condition. load answers at once; fetch returns tickets whose cancel matters
 * when timing and merging are tested.
 */
#include "desktop/picture_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/png_fixture.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// A PNG header of `width` x `height`; the checker reads no further.
std::string png(std::uint32_t width, std::uint32_t height) {
  // The signature plus the IHDR length and type take 16 bytes; adding 8 bytes of sides and 9 zeros
  // gives 33 bytes, which large.png relies on.
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  return out + std::string(9, '\0');
}

const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32"/>)";

TEST(PictureQuery, ReadsTheAddressAndTheKindOnlyFromThePictureRoutes) {
  struct Case {
    const char* uri;
    std::optional<std::string> source;
    PictureKind kind = PictureKind::kMessage;
  };
  // The source is percent-decoded (%2B becomes +, %26 becomes &). Other parameters and the
  // fragment are dropped. The scheme must be app, the host localhost, the path exactly /picture,
  // /avatar or /qr-code, and src present and non-empty; the kind follows the path.
  const Case cases[] = {
      {"app://localhost/picture?src=https%3A%2F%2Fe.cn%2Fa%20b.png%3Fx%3D1%26y%3D2",
       "https://e.cn/a b.png?x=1&y=2"},
      {"app://localhost/picture?w=1&src=data%3Aimage%2Fpng%3Bbase64%2CAA%2B%2F#x",
       "data:image/png;base64,AA+/"},
      {"app://localhost/avatar?src=https%3A%2F%2Fe.cn%2Fme.png", "https://e.cn/me.png",
       PictureKind::kAvatar},
      {"app://localhost/qr-code?src=http%3A%2F%2Fe.cn%2Fqr.svg", "http://e.cn/qr.svg",
       PictureKind::kQrCode},
      {"app://localhost/picture?src=", std::nullopt},
      {"app://localhost/picture?source=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://localhost/picture", std::nullopt},
      {"app://localhost/pictures?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://localhost/assets/picture?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://elsewhere/picture?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"https://localhost/picture?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
      {"app://localhost/avatar/x?src=https%3A%2F%2Fe.cn%2Fa.png", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto query = picture_query(c.uri);
    ASSERT_EQ(query.has_value(), c.source.has_value()) << c.uri;
    if (!query) continue;
    EXPECT_EQ(query->source, *c.source) << c.uri;
    EXPECT_EQ(query->kind, c.kind) << c.uri;
  }
}

// 256 KiB: what large.png sends and what long.png announces.
constexpr std::size_t kLarge = 256u << 10;
// 16 KiB, the size of each piece of large.png.
constexpr std::size_t kPiece = 16u << 10;

// An ordinary picture host on 127.0.0.1, counting the requests for each path.
class PictureHost {
 public:
  PictureHost() {
    // Each served route adds a cache header, a fixed ETag and a cookie;
    // KeepsTheServersCacheHeadersAndTheBytes expects the cookie not to be kept.
    const auto serve = [this](const char* path, std::string type, std::string bytes,
                              const char* cache_control = "public, max-age=600") {
      server_.Get(path, [type = std::move(type), bytes = std::move(bytes),
                         cache_control](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", cache_control);
        res.set_header("ETag", "\"v1\"");
        res.set_header("Set-Cookie", "id=1");
        res.set_content(bytes, type);
      });
    };
    serve("/a.png", "image/png", png(640, 320));
    serve("/huge.png", "image/png", png(16000, 16000));
    serve("/lies.png", "text/html", png(64, 32));
    serve("/a.svg", "image/svg+xml", kSvg);
    // The fixture's picture, which the fetch test expects to be drawn 6000 a side.
    serve("/wide.png", "image/png", white_png(6000));
    serve("/plain.svg", "text/plain", kSvg);
    serve("/page", "text/html", "<!doctype html><p>secret</p>");
    // 33 + 5000 bytes with the length announced, over small_limits' 4096.
    serve("/big.png", "image/png", png(64, 32) + std::string(5000, '\0'));
    serve("/kept.svg", "image/svg+xml", kSvg);
    // no-store: every use should reach the server.
    serve("/unkept.png", "image/png", png(64, 32), "no-store");
    // Just over 2 MiB, which the tests expect to pass as a message or an avatar and to be refused
    // as a QR code.
    serve("/avatar.png", "image/png", png(64, 32) + std::string(2u << 20, '\0'));
    // Asked for again each time, answered "not modified" when the validator matches.
    server_.Get("/checked.png", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("ETag", "\"v2\"");
      // A request carrying the current validator gets 304 with no body, so the copy the fetcher
      // kept must serve it.
      if (req.get_header_value("If-None-Match") == "\"v2\"") {
        res.status = 304;
        return;
      }
      res.set_content(png(48, 24), "image/png");
    });
    server_.Get("/stream.png", [](const httplib::Request&, httplib::Response& res) {
      // No length announced: the count of what arrives stops it.
      res.set_chunked_content_provider("image/png", [](std::size_t, httplib::DataSink& sink) {
        // Ten pieces of 1033 bytes, 10330 in all, well over 4096.
        const std::string piece = png(64, 32) + std::string(1000, '\0');
        for (int i = 0; i < 10; ++i) {
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    // Two bytes every half second for as long as the client listens.
    server_.Get("/drip.png", [this](const httplib::Request&, httplib::Response& res) {
      // Counted when a drip starts and given back by the releaser below, which runs when the
      // provider ends, so dripping_ is the number of connections still being served.
      ++dripping_;
      res.set_chunked_content_provider(
          "image/png",
          [](std::size_t offset, httplib::DataSink& sink) {
            const std::string head = png(64, 32);
            // Each call waits 500 ms and sends two bytes of the 33-byte header, wrapping around by
            // offset. done is never called, so the body ends only when a write fails.
            std::this_thread::sleep_for(500ms);
            const std::size_t at = offset % head.size();
            return sink.write(head.data() + at, std::min<std::size_t>(2, head.size() - at));
          },
          [this](bool) { --dripping_; });
    });
    // 256 KB in pieces of 16 KB a few milliseconds apart, its length not announced.
    server_.Get("/large.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/png", [](std::size_t offset,
                                                       httplib::DataSink& sink) {
        // Ends after 256 KiB: 16 pieces of 16 KiB, the first being the 33-byte header padded to a
        // full piece.
        if (offset >= kLarge) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(5ms);
        const std::string piece = offset == 0 ? png(64, 32) + std::string(kPiece - 33, '\0')
                                              : std::string(kPiece, '\0');
        return sink.write(piece.data(), piece.size());
      });
    });
    // 256 KB announced, then a piece every half second for as long as the client listens.
    server_.Get("/long.png", [](const httplib::Request&, httplib::Response& res) {
      // Only 16 bytes come every half second against the 256 KiB announced, so a whole body would
      // take hours.
      res.set_content_provider(kLarge, "image/png",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(500ms);
                                 const std::string piece = offset == 0 ? png(64, 32)
                                                                       : std::string(16, '\0');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    server_.Get("/slow.png", [](const httplib::Request&, httplib::Response& res) {
      // Two seconds, longer than small_limits' 1.5 s for a whole fetch.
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
    // Runs before routing for every request and counts its path; the path carries no query, so
    // every drip.png?i counts as /drip.png. Returning Unhandled lets the route still answer.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      ++requests_[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Takes a free port on loopback and listens on its own thread; the loop waits until listening
    // starts so that url() works at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PictureHost() {
    // stop makes listen_after_bind return, which lets the join finish.
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Gives 0 for a path that was never requested.
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }
  // Drips still being sent.
  int dripping() const { return dripping_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, int> requests_;
  // Atomic because server threads change it while the test thread reads it.
  std::atomic<int> dripping_{0};
};

// Message pictures of at most 4096 bytes, 1.5 s for a whole fetch, and the drawing program whose
// path the build defines.
PictureFetcher::Options small_limits() {
  PictureFetcher::Options options;
  options.message.limits.max_bytes = 4096;
  options.total_timeout = 1500ms;
  options.svg_program = std::filesystem::path(VELMORA_SVG_RASTER);
  return options;
}

PictureQuery message(std::string source) { return PictureQuery{std::move(source)}; }

// Answers of fetches, waited for on the test's thread.
class Answers {
 public:
  // Reserves the next slot under the lock, so the i-th add() belongs to the i-th fetch. The
  // returned callback fills that slot and wakes any waiter; it holds `this`, so the Answers must
  // outlive every fetch that may still answer.
  std::function<void(PictureResult)> add() {
    std::lock_guard lock(mutex_);
    const std::size_t slot = results_.size();
    results_.emplace_back();
    return [this, slot](PictureResult result) {
      std::lock_guard inner(mutex_);
      results_[slot] = std::move(result);
      changed_.notify_all();
    };
  }
  // Waits until answer `slot` came; none when it did not within `limit`.
  std::optional<PictureResult> wait(std::size_t slot, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate also returns on time-out; the slot is returned either way and is
    // empty if no answer came.
    changed_.wait_for(lock, limit, [&] { return results_[slot].has_value(); });
    return results_[slot];
  }
  bool came(std::size_t slot) {
    // Looks without waiting.
    std::lock_guard lock(mutex_);
    return results_[slot].has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<PictureResult>> results_;
};

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3s) {
  // Polls every 20 ms and returns false once `limit` has passed without the predicate holding.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PictureFetcher, PassesOnlyPicturesWithinTheLimits) {
  PictureHost host;
  PictureFetcher fetcher(small_limits());
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> mime;  // none: refused
  };
  // Under small_limits, big.png and stream.png are over 4096 bytes and slow.png over 1.5 s. 20000
  // base64 characters decode to 15000 bytes, also too many. An SVG needs its type both as a data:
  // address and as a served file.
  const Case cases[] = {
      {"a PNG", host.url("/a.png"), "image/png"},
      {"a PNG sent as a web page", host.url("/lies.png"), "image/png"},
      {"an SVG as such, drawn", host.url("/a.svg"), "image/svg+xml"},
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
      {"a data: SVG, drawn",
       "data:image/svg+xml,%3Csvg%20xmlns%3D%22http://www.w3.org/2000/svg%22/%3E", "image/svg+xml"},
      {"a data: SVG without its type", "data:,%3Csvg/%3E", std::nullopt},
      {"a data: address without data", "data:image/png;base64", std::nullopt},
      {"a data: address too long to be within the limit",
       "data:image/png;base64," + std::string(20000, 'A'), std::nullopt},
      {"a local file", "file:///etc/passwd", std::nullopt},
      {"another scheme", "ftp://127.0.0.1/a.png", std::nullopt},
      {"no address", "https:///a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    // load answers on the calling thread.
    const PictureResult result = fetcher.load(message(c.source));
    ASSERT_EQ(result.has_value(), c.mime.has_value())
        << c.name << ": " << (result ? std::string(result->mime) : result.error());
    if (result) {
      EXPECT_EQ(result->mime, *c.mime) << c.name;
    }
  }
  // A picture far wider than it is shown comes as wide as it is shown, at its own size.
  PictureFetcher::Options roomy = small_limits();
  // Room for the fixture's larger file.
  roomy.message.limits.max_bytes = 1u << 20;
  const PictureResult wide = PictureFetcher(roomy).load(message(host.url("/wide.png")));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->mime, "image/svg+xml");
  EXPECT_TRUE(wide->bytes.starts_with(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="6000" height="6000" viewBox="0 0 680 680">)"))
      << wide->bytes.substr(0, 200);

  // What an SVG gives the page is the drawing: no element of the SVG itself.
  const PictureResult drawn = fetcher.load(message(host.url("/a.svg")));
  ASSERT_TRUE(drawn);
  // The drawing keeps 64 × 32 and gives the viewBox 680 units of width: 680 × 32 / 64 = 340.
  EXPECT_TRUE(drawn->bytes.starts_with(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32" viewBox="0 0 680 340">)"))
      << drawn->bytes.substr(0, 200);
}

TEST(PictureFetcher, AvatarsAndQrCodesHaveBoundsOfTheirOwn) {
  PictureHost host;
  PictureFetcher::Options options = small_limits();
  // Raising the message limit to 16 MiB leaves only the kinds' own bounds to decide.
  options.message.limits.max_bytes = 16u << 20;
  PictureFetcher fetcher(options);
  const std::string two_megabytes = host.url("/avatar.png");
  EXPECT_TRUE(fetcher.load({two_megabytes, PictureKind::kMessage}));
  EXPECT_TRUE(fetcher.load({two_megabytes, PictureKind::kAvatar}));
  EXPECT_FALSE(fetcher.load({two_megabytes, PictureKind::kQrCode}));
}

TEST(PictureFetcher, KeepsTheServersCacheHeadersAndTheBytes) {
  PictureHost host;
  PictureFetcher fetcher(small_limits());
  const PictureResult result = fetcher.load(message(host.url("/a.png")));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->bytes, png(640, 320));
  // Set-Cookie, sent along with these two, is not among them.
  EXPECT_EQ(result->cache_headers,
            (HttpHeaders{{"Cache-Control", "public, max-age=600"}, {"ETag", "\"v1\""}}));
}

TEST(PictureFetcher, AnswersOnAWorkerAndEndsRunningFetchesWhenItGoes) {
  PictureHost host;
  Answers answers;
  auto fetcher = std::make_unique<PictureFetcher>(small_limits());
  fetcher->fetch(message(host.url("/a.png")), answers.add());
  const auto first = answers.wait(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);

  PictureFetcher::Options patient = small_limits();
  patient.total_timeout = 30s;
  // Assigning destroys the first fetcher. The new one waits up to 30 s, so only its destruction
  // can end slow.png early.
  fetcher = std::make_unique<PictureFetcher>(patient);
  fetcher->fetch(message(host.url("/slow.png")), answers.add());
  // Lets the request get under way before the fetcher goes.
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  fetcher.reset();
  // Destruction must take less than slow.png's two seconds and must have answered the running
  // fetch, with a failure, by the time it returns.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(answers.came(1));
  EXPECT_FALSE(*answers.wait(1));
}

// 200 pictures dripping from one host hold a few workers at most; a picture from another host
// comes at once, and the drips end when nobody wants them any more.
TEST(PictureFetcher, ASlowHostNeverStarvesTheOthersAndUnwantedFetchesEnd) {
  PictureHost slow;
  PictureHost quick;
  PictureFetcher::Options options = small_limits();
  options.total_timeout = 60s;
  Answers answers;
  PictureFetcher fetcher(options);
  std::vector<PictureFetcher::Ticket> drips;
  for (int i = 0; i < 200; ++i) {
    // The query makes each address distinct, so none of them are merged into one fetch.
    drips.push_back(fetcher.fetch(message(slow.url("/drip.png") + "?" + std::to_string(i)),
                                  answers.add()));
  }
  // per_host bounds the fetches running against one host at once; the rest wait.
  const int per_host = static_cast<int>(options.per_host);
  ASSERT_TRUE(eventually([&] { return slow.dripping() == per_host; }));
  const auto t0 = std::chrono::steady_clock::now();
  fetcher.fetch(message(quick.url("/a.png")), answers.add());
  const auto picture = answers.wait(200, 2s);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(*picture);
  // The other host's picture must come within a second while the slow host still holds only
  // per_host connections.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(slow.dripping(), per_host);

  // The waiting ones first, then those under way: none of them is asked for any more.
  for (auto ticket = drips.rbegin(); ticket != drips.rend(); ++ticket) ticket->cancel();
  EXPECT_TRUE(eventually([&] { return slow.dripping() == 0; }));
  // Gives any late request time to reach the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slow.requests("/drip.png"), per_host);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_FALSE(answers.came(i));
}

TEST(PictureFetcher, AHostSendingBelowTheRateFloorIsLeft) {
  PictureHost host;
  PictureFetcher::Options options = small_limits();
  options.total_timeout = 60s;
  // drip.png sends four bytes a second; the failure is expected within 6 s from the 2 s rate
  // window, long before the 60 s total.
  options.rate_window = 2s;
  Answers answers;
  PictureFetcher fetcher(options);
  const auto t0 = std::chrono::steady_clock::now();
  fetcher.fetch(message(host.url("/drip.png")), answers.add());
  const auto answer = answers.wait(0, 10s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

TEST(PictureFetcher, OneAddressAskedForManyTimesAtOnceIsFetchedOnce) {
  PictureHost host;
  PictureFetcher::Options options = small_limits();
  options.total_timeout = 10s;
  Answers answers;
  PictureFetcher fetcher(options);
  // Five requests for one address that answers after two seconds.
  for (int i = 0; i < 5; ++i) fetcher.fetch(message(host.url("/slow.png")), answers.add());
  // One of those who asked goes; the others still get the picture.
  auto gone = fetcher.fetch(message(host.url("/slow.png")), answers.add());
  // The sixth is cancelled: its slot 5 must stay empty, while the five others succeed from a
  // single request to the host.
  gone.cancel();
  for (std::size_t i = 0; i < 5; ++i) {
    const auto answer = answers.wait(i);
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(*answer) << i;
  }
  EXPECT_FALSE(answers.came(5));
  EXPECT_EQ(host.requests("/slow.png"), 1);
}

TEST(PictureFetcher, KeepsPicturesAsTheirServersAllow) {
  PictureHost host;
  Answers answers;
  PictureFetcher fetcher(small_limits());
  struct Case {
    const char* name;
    const char* path;
    int requests;  // for three uses in a row
  };
  // Server requests over three uses: max-age keeps a.png; no-store and no-cache send every use
  // (304 for checked.png); and a refusal for size is kept like a picture.
  const Case cases[] = {
      {"fresh for ten minutes", "/a.png", 1},
      {"an SVG, drawn once", "/kept.svg", 1},
      {"not to be kept", "/unkept.png", 3},
      {"asked about each time, not modified", "/checked.png", 3},
      {"refused for its size, as its server keeps it", "/huge.png", 1},
  };
  // Slots run on across cases, three to a case.
  std::size_t slot = 0;
  for (const Case& c : cases) {
    std::optional<PictureResult> first;
    for (int use = 0; use < 3; ++use, ++slot) {
      fetcher.fetch(message(host.url(c.path)), answers.add());
      // Each use waits for its answer before the next starts, so no fetches are merged in flight.
      const auto answer = answers.wait(slot);
      ASSERT_TRUE(answer) << c.name;
      if (!first) first = answer;
      // Every use must match the first, in success and in bytes.
      ASSERT_EQ(answer->has_value(), first->has_value()) << c.name;
      if (answer->has_value()) {
        EXPECT_EQ((*answer)->bytes, (**first).bytes) << c.name;
      }
    }
    EXPECT_EQ(host.requests(c.path), c.requests) << c.name;
  }
}

// The drawing program, taking a while before each drawing: a script in a folder of its own.
class SlowDrawing {
 public:
  SlowDrawing() {
    // The process ID in the folder name keeps test processes that run at once apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-slow-drawing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    {
      // The inner scope closes the stream, so the script is written out before it is made
      // executable.
      std::ofstream script(program());
      // Waits half a second, then runs the real program in its place with the same arguments.
      script << "#!/bin/sh\nsleep 0.5\nexec '" << VELMORA_SVG_RASTER << "' \"$@\"\n";
    }
    // owner_all sets read, write and execute for the owner only.
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }
  ~SlowDrawing() {
    // Errors are ignored so that removal cannot throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path program() const { return dir_ / "draw"; }

 private:
  std::filesystem::path dir_;
};

// One host asks for many SVGs, then eight other hosts for one each, with one drawing at a time:
// each of the other hosts' pictures is drawn before the first host's third.
TEST(PictureFetcher, SvgDrawingsTakeTurnsBetweenHosts) {
  SlowDrawing drawing;
  PictureFetcher::Options options = small_limits();
  options.total_timeout = 60s;
  options.svg_program = drawing.program();
  // One drawing at a time, each taking at least half a second because of the script.
  options.svg_at_once = 1;
  options.svg_time_limit = 20s;
  PictureFetcher fetcher(options);
  PictureHost busy;
  std::vector<std::unique_ptr<PictureHost>> others;
  for (int i = 0; i < 8; ++i) others.push_back(std::make_unique<PictureHost>());

  std::mutex mutex;
  std::string order;
  std::atomic<int> failed = 0;
  // Each callback appends its host's letter in the order answers come and counts failures.
  const auto note = [&](char host) {
    return [&, host](PictureResult result) {
      if (!result) ++failed;
      std::lock_guard lock(mutex);
      order += host;
    };
  };
  for (int i = 0; i < 8; ++i) {
    // Host a asks for eight drawings first, made distinct by the query.
    fetcher.fetch(message(busy.url("/a.svg") + "?" + std::to_string(i)), note('a'));
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    // Hosts b to i ask for one drawing each.
    fetcher.fetch(message(others[i]->url("/a.svg")), note(static_cast<char>('b' + i)));
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return order.size() == 16;
      },
      60s));
  EXPECT_EQ(failed, 0);
  std::size_t third = 0;
  // third ends at the index of the third 'a', or at the end if there are fewer than three.
  for (int seen = 0; third < order.size(); ++third) {
    if (order[third] == 'a' && ++seen == 3) break;
  }
  for (const char host : std::string("bcdefghi")) {
    // Every other host's letter must come before that index.
    EXPECT_LT(order.find(host), third) << host << " in " << order;
  }
}

// Large files from five hosts at once, four each: the bytes they hold together stay within the
// bound (and one file), all of them come, and what a flight held goes back when it ends or
// nobody wants its picture any more.
TEST(PictureFetcher, TheFilesInFlightAreBoundedInTotalAndGivenBack) {
  PictureFetcher::Options options = small_limits();
  // A 256 KiB file fits with one piece to spare.
  options.message.limits.max_bytes = kLarge + kPiece;
  options.total_timeout = 60s;
  // 512 KiB, two of these files' worth.
  options.flight_bytes = 512u << 10;
  PictureFetcher fetcher(options);
  std::vector<std::unique_ptr<PictureHost>> hosts;
  for (int i = 0; i < 5; ++i) hosts.push_back(std::make_unique<PictureHost>());
  Answers answers;
  std::size_t asked = 0;
  for (const auto& host : hosts) {
    for (int i = 0; i < 4; ++i, ++asked) {
      // Twenty distinct addresses, four per host.
      fetcher.fetch(message(host->url("/large.png") + "?" + std::to_string(i)), answers.add());
    }
  }
  for (std::size_t i = 0; i < asked; ++i) {
    const auto answer = answers.wait(i, 60s);
    ASSERT_TRUE(answer) << i;
    ASSERT_TRUE(*answer) << i << ": " << answer->error();
    // Each file comes whole: 16 pieces, 262144 bytes.
    EXPECT_EQ((*answer)->bytes.size(), kLarge);
  }
  // The peak may pass the bound by at most one file's limit: 512 KiB + 272 KiB = 784 KiB.
  EXPECT_LE(fetcher.peak_bytes_in_flight(),
            options.flight_bytes + options.message.limits.max_bytes);
  // Everything held is given back once the fetches end.
  EXPECT_TRUE(eventually([&] { return fetcher.bytes_in_flight() == 0; }));

  std::vector<PictureFetcher::Ticket> unwanted;
  for (const auto& host : hosts) {
    unwanted.push_back(fetcher.fetch(message(host->url("/long.png")), answers.add()));
  }
  // long.png sends 16 bytes each half second, so 256 KiB can be reached here only if its announced
  // length is counted when it starts.
  ASSERT_TRUE(eventually([&] { return fetcher.bytes_in_flight() >= kLarge; }));
  for (const auto& ticket : unwanted) ticket.cancel();
  // Cancelled mid-body, the five must give back all they held.
  EXPECT_TRUE(eventually([&] { return fetcher.bytes_in_flight() == 0; }));
}

}  // namespace
}  // namespace velmora::desktop

// feed_service: the test service as the feed benchmarks need it (feed_bench.mjs).
//
//   feed_service --messages N [--ping SECONDS] [--covers URL]
//
// The demo account (demo / demo1234), five channels and N messages of history, the oldest first:
// the texts of the simulated live feed, one message every three minutes up to ten minutes ago
// (5,000 messages span about ten days of a busy newswire; none is recent enough to be alerted),
// every ninth with a cover picture, every fifth urgent. Message ids are 1..N, ascending with
// their dates. With --covers, every message has a cover of its own from another host:
// URL/cover-ID.png.
//
// Standard output: the base URL on the first line, then "token " and a session token of the
// demo account, so that a benchmark can start the program already signed in. Then one answer
// line for each command read from standard input:
//   publish       a new live message now (the next text of the simulated live feed)
//                 -> "published ID"
//   publish {JSON}  a new live message with these members (as the test service's command)
//                 -> "ok published ID"
//   burst N       N new live messages at once, the next texts of the simulated live feed
//                 -> "burst FIRST LAST" (their ids)
//   recall ID     recalls a message -> "recalled ID"
//   streams       the number of live streams connected -> "streams N"
// Ends at SIGTERM or SIGINT, or when standard input ends.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "service/sample_data.h"
#include "service/service_commands.h"
#include "service/test_service.h"

namespace {

using velmora::testing::ServiceMessage;
using velmora::testing::TestService;

constexpr std::string_view kChannels[] = {"宏观经济", "股票市场", "外汇与利率", "大宗商品",
                                          "公司动态"};

std::string time_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string cover_svg(const char* from, const char* to) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"320\">"
                     "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
                     "<stop offset=\"0\" stop-color=\"") +
         from + "\"/><stop offset=\"1\" stop-color=\"" + to +
         "\"/></linearGradient></defs><rect width=\"640\" height=\"320\" fill=\"url(#g)\"/>"
         "</svg>";
}

bool parse_count(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out >= 0;
}

void seed(TestService& service, long count, const std::string& covers) {
  velmora::testing::ServiceUser demo;
  demo.username = velmora::testing::kDemoUsername;
  demo.password = velmora::testing::kDemoPassword;
  demo.display_name = "演示用户";
  service.add_user(demo);
  for (std::size_t i = 0; i < std::size(kChannels); ++i) {
    service.add_channel({0, std::string(kChannels[i]), static_cast<std::int64_t>(i + 1)});
  }
  service.add_media("/media/cover-1.svg", "image/svg+xml", cover_svg("#d4881a", "#7a4b0c"));
  service.add_media("/media/cover-2.svg", "image/svg+xml", cover_svg("#2c6e8f", "#17364a"));

  const std::time_t now = std::time(nullptr);
  for (long i = 0; i < count; ++i) {
    ServiceMessage m = velmora::testing::sample_live_message(static_cast<std::size_t>(i));
    m.id = i + 1;
    m.created_at = time_text(now - 600 - static_cast<std::time_t>(count - 1 - i) * 180);
    if (i % 9 == 4) m.cover = i % 2 == 0 ? "/media/cover-1.svg" : "/media/cover-2.svg";
    if (!covers.empty()) m.cover = covers + "/cover-" + std::to_string(m.id) + ".png";
    service.add_message(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long count = -1;
  std::string covers;
  velmora::testing::ServiceOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    long n = 0;
    if (arg == "--messages" && parse_count(argv[i + 1], n)) {
      count = n;
    } else if (arg == "--ping" && parse_count(argv[i + 1], n)) {
      options.stream_ping = std::chrono::seconds(n);
    } else if (arg == "--covers") {
      covers = argv[i + 1];
    } else {
      count = -1;
      break;
    }
  }
  if (count < 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: feed_service --messages N [--ping SECONDS] [--covers URL]\n");
    return 2;
  }
  // Answers must not wait for idle connections: the program keeps its stream open.
  options.threads = 16;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    TestService service(options);
    seed(service, count, covers);
    std::cout << service.base_url() << "\n"
              << "token " << service.issue_token(velmora::testing::kDemoUsername) << std::endl;

    // Commands on their own thread; standard input ending ends the service like a signal.
    std::thread commands([&service, count] {
      std::size_t next = static_cast<std::size_t>(count);
      std::string line;
      while (std::getline(std::cin, line)) {
        long n = 0;
        if (line == "publish") {
          const auto id = service.publish(velmora::testing::sample_live_message(next++));
          std::cout << "published " << id << std::endl;
        } else if (line.starts_with("publish ")) {
          std::cout << velmora::testing::run_service_command(service, line, next) << std::endl;
        } else if (line.starts_with("burst ") && parse_count(std::string_view(line).substr(6), n) &&
                   n > 0) {
          std::int64_t first = 0;
          std::int64_t last = 0;
          for (long i = 0; i < n; ++i) {
            last = service.publish(velmora::testing::sample_live_message(next++));
            if (i == 0) first = last;
          }
          std::cout << "burst " << first << " " << last << std::endl;
        } else if (line == "streams") {
          std::cout << "streams " << service.open_streams() << std::endl;
        } else if (line.starts_with("recall ")) {
          long id = 0;
          if (parse_count(std::string_view(line).substr(7), id) && service.recall_message(id)) {
            std::cout << "recalled " << id << std::endl;
          } else {
            std::cout << "error " << line << std::endl;
          }
        } else {
          std::cout << "error " << line << std::endl;
        }
      }
      kill(getpid(), SIGTERM);
    });
    commands.detach();

    int sig = 0;
    sigwait(&signals, &sig);
    service.stop();
    // The command thread may still wait on standard input: end here, without unwinding the
    // service under it.
    std::cout.flush();
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "feed_service: %s\n", e.what());
    return 1;
  }
  return 0;
}

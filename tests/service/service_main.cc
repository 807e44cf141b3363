// velmora-test-service: the test service with sample data, for trying the client locally.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "service/sample_data.h"
#include "service/service_commands.h"
#include "service/test_service.h"

namespace {

// Goes to stdout for --help with exit 0, and to stderr with exit 2 after a bad or missing option
// value.
void usage(std::FILE* out) {
  std::fputs(
      "usage: velmora-test-service [--host ADDR] [--port N] [--publish-every SECONDS]\n"
      "  --host ADDR            address to listen on (default 127.0.0.1)\n"
      "  --port N               port (default 8787; 0 picks a free one)\n"
      "  --publish-every S      publish a sample message every S seconds (default 20; 0: never)\n"
      "  --ping S               idle comment on live streams every S seconds (default 15)\n"
      "  --sms-required 0|1     registration and password reset ask for an SMS code (default 0)\n"
      "  --release VERSION      the version /releases/latest.json offers (default this build's,\n"
      "                         so that a client built with it finds no newer release)\n"
      "standard input: one command a line, each answered by one line \"ok ...\" or \"error ...\"\n"
      "  publish [{JSON}]       publish a sample message, with these members instead if given\n"
      "  update ID {JSON}       send an update of message ID\n"
      "  recall ID              recall message ID\n",
      out);
}

// Runs the commands of standard input (service_commands.h) until the input ends or `stop_fd`
// becomes readable; each answer is one line on standard output.
void read_commands(velmora::testing::TestService& service, int stop_fd) {
  // The timed publisher counts its own sample index from 0 upward; run_service_command increments
  // this one per plain "publish".
  std::size_t samples = 1000;  // apart from the timed publisher's sample texts
  // Bytes read but not yet ended by a newline; a last line without a newline is never run when
  // input ends.
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Polling the wake pipe beside stdin lets main end this thread, which a blocking read on stdin
    // alone would not allow.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins even when input is ready at the same time.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // no input, or the test closed it
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Blank or whitespace-only lines are skipped and get no answer line.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const std::string answer = velmora::testing::run_service_command(service, line, samples);
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
  }
}

// Accepts only a whole non-negative decimal: "12" gives 12, while "12x", "-1" or "" fail and the
// option is reported as bad.
bool parse_number(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::ServiceOptions options;
  options.port = 8787;
  options.release_version = VELMORA_BUILD_VERSION;
  long publish_every = 20;
  long sms_required = 0;
  // Every option except --help takes a value, so an option in the last position is a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    std::string_view value = argv[++i];
    long n = 0;
    if (arg == "--host") {
      options.host = std::string(value);
    } else if (arg == "--port" && parse_number(value, n) && n <= 65535) {
      options.port = static_cast<int>(n);
    } else if (arg == "--publish-every" && parse_number(value, n)) {
      publish_every = n;
    } else if (arg == "--ping" && parse_number(value, n)) {
      // 0 turns pings off, since the store stream only pings when the interval is positive.
      options.stream_ping = std::chrono::seconds(n);
    } else if (arg == "--sms-required" && parse_number(value, n) && n <= 1) {
      sms_required = n;
    } else if (arg == "--release" && !value.empty()) {
      options.release_version = std::string(value);
    } else {
      std::fprintf(stderr, "velmora-test-service: bad option %s %s\n", argv[i - 1], argv[i]);
      usage(stderr);
      return 2;
    }
  }
  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait below.
  sigset_t signals;
  // Must happen before TestService starts its server and pool threads, which inherit the mask; a
  // signal delivered to an unblocked thread would take its default action and end the process
  // without the orderly stop below.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    velmora::testing::TestService service(options);
    velmora::testing::load_sample_data(service);
    if (sms_required != 0) {
      velmora::testing::ServicePublicConfig config;
      config.sms_required = true;
      service.set_public_config(config);
    }
    // The base URL is the first output line, so a caller reading stdout learns the real port even
    // with --port 0.
    std::printf("%s\n", service.base_url().c_str());
    std::printf("velmora test service: sign in as %s / %s; ", velmora::testing::kDemoUsername,
                velmora::testing::kDemoPassword);
    if (publish_every > 0) {
      std::printf("a message every %ld s\n", publish_every);
    } else {
      std::printf("no live messages\n");
    }
    std::fflush(stdout);

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Waits on the condition variable rather than sleeping, so setting `done` ends it at once
    // instead of after up to publish_every seconds.
    std::thread publisher([&] {
      if (publish_every <= 0) return;
      std::unique_lock lock(mutex);
      for (std::size_t n = 0;; ++n) {
        if (cv.wait_for(lock, std::chrono::seconds(publish_every), [&] { return done; })) return;
        auto id = service.publish(velmora::testing::sample_live_message(n));
        std::printf("published message %lld\n", static_cast<long long>(id));
        std::fflush(stdout);
      }
    });
    // read_commands polls wake[0]; the one byte written after the signal makes it return.
    int wake[2];
    if (pipe(wake) != 0) throw std::runtime_error(std::strerror(errno));
    std::thread commands([&] { read_commands(service, wake[0]); });

    int sig = 0;
    // Main blocks here until SIGINT or SIGTERM arrives.
    sigwait(&signals, &sig);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
    // Both threads use the service, so they are joined before service.stop(); the pipe is closed
    // only after the command thread no longer polls it.
    publisher.join();
    (void)!write(wake[1], "x", 1);
    commands.join();
    close(wake[0]);
    close(wake[1]);
    service.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-test-service: %s\n", e.what());
    return 1;
  }
  return 0;
}

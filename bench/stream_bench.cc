// The live stream's costs, each printed against a baseline measured in the same run:
//   framing   the event-stream parser against a plain memchr scan of the same bytes, and the
//             parser's cost for twice the input against its cost for the input;
//   delivery  p50 and p99 of the time from the test service sending an event to velmora-headless
//             printing its "news:event" line, against a bare libcurl reader of the same stream;
//   burst     2,000 and 10,000 events published at once: until velmora-headless has printed the
//             last, against the bare reader getting it;
//   abort     stop_stream to the end of the stream task in each of its waits, against 100 ms.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatch/dispatcher.h"
#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app/setup.h"
#include "core/http/event_stream.h"
#include "core/identity.h"
#include "core/records/message.h"
#include "core/settings/settings.h"
#include "ratio_reporter.h"
#include "service/test_service.h"
#include "shell/fake_shell.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// ---- framing ------------------------------------------------------------------------------------

constexpr std::size_t kEvents = 10'000;
// Sets the exact size of the big event's JSON text. With the "data: " prefix and the closing blank
// line, the whole event is 8 bytes longer: 1,048,584 bytes.
constexpr std::size_t kBigEventBytes = std::size_t{1} << 20;
// The big event is fed in these slices, so the parser must carry one unfinished line across many
// feed calls. 1,048,584 bytes make 1,025 chunks, the last of them 8 bytes.
constexpr std::size_t kChunkBytes = 1024;

// A stream of `n` message events of a few hundred bytes, mixed ASCII and CJK text.
std::string many_events(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    // Each event ends with a blank line, so the parser must report exactly `n` events. Ids run
    // from 1 to `n`.
    out += "data: {\"type\":\"message\",\"id\":" + std::to_string(i) +
           ",\"title\":\"央行宣布下调存款准备金率 " + std::to_string(i) +
           "\",\"body\":\"The index rose 1.2% to 3,412.5, led by chip makers. "
           "分析人士认为，政策发力有助于稳定市场信心。\",\"level\":\"normal\","
           "\"created_at\":\"2025-03-04T09:02:11+08:00\"}\n\n";
  }
  return out;
}

// One event whose data line holds `bytes` bytes of a JSON text, without a line break.
std::string big_event(std::size_t bytes) {
  // The CJK characters take three bytes each in UTF-8. The 'x' padding is added only after whole
  // pieces, so no character is ever cut.
  const std::string piece = "市场预期此前已有所反映, the statement said. ";
  std::string text = "{\"type\":\"message\",\"id\":1,\"body\":\"";
  while (text.size() + piece.size() + 2 < bytes) text += piece;
  // Pads with 'x' to `bytes - 2`, so the closing pair makes the text exactly `bytes` long. `bytes`
  // must exceed the opening text's length plus two, or the subtraction wraps.
  text.append(bytes - 2 - text.size(), 'x');
  text += "\"}";
  return "data: " + text + "\n\n";
}

// A stream cut into views, with the event count the parser must find and the total size used for
// the bytes-per-second column.
struct FramingInput {
  std::vector<std::string_view> chunks;
  std::size_t events = 0;
  std::size_t bytes = 0;
};

// Inputs live for the whole program; the chunks point into them.
FramingInput framing_input(const std::string& stream, std::size_t events, std::size_t chunk) {
  FramingInput in;
  in.events = events;
  in.bytes = stream.size();
  // Cuts the stream into `chunk`-sized views, and the last view may be shorter. A chunk as large
  // as the stream gives one view. `chunk` must be above zero, or the loop never ends.
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    in.chunks.push_back(std::string_view(stream).substr(at, chunk));
  }
  return in;
}

// The inputs are built on the first call and kept in statics, because the chunks are views into
// them. Any scale other than 1 gives the doubled stream of 20,000 events.
const FramingInput& events_input(std::size_t scale) {
  static const std::string once = many_events(kEvents);
  static const std::string twice = many_events(2 * kEvents);
  static const FramingInput in1 = framing_input(once, kEvents, once.size());
  static const FramingInput in2 = framing_input(twice, 2 * kEvents, twice.size());
  return scale == 1 ? in1 : in2;
}

// Still one event at scale 2, but its 2 MiB text spans about twice as many 1 KiB chunks (2,049).
const FramingInput& big_input(std::size_t scale) {
  static const std::string once = big_event(kBigEventBytes);
  static const std::string twice = big_event(2 * kBigEventBytes);
  static const FramingInput in1 = framing_input(once, 1, kChunkBytes);
  static const FramingInput in2 = framing_input(twice, 1, kChunkBytes);
  return scale == 1 ? in1 : in2;
}

// Each event's data is counted and its size summed. The std::function is built once, outside the
// timed loop.
void run_parser(benchmark::State& state, const FramingInput& in) {
  std::size_t events = 0;
  std::size_t data_bytes = 0;
  const std::function<void(std::string)> on_event = [&](const std::string& data) {
    ++events;
    data_bytes += data.size();
  };
  for (auto _ : state) {
    // A fresh parser for each iteration, so no partial line carries over from the last pass.
    velmora::EventStreamParser parser;
    // Only `events` is reset for each pass. `data_bytes` keeps growing and only serves to keep the
    // callback's work from being optimized away.
    events = 0;
    for (const std::string_view chunk : in.chunks) {
      // Any status other than kOk ends the benchmark with an error, so a refused input never
      // yields a time.
      if (parser.feed(chunk, on_event) != velmora::EventStreamParser::Status::kOk) {
        state.SkipWithError("the parser refused the input");
        return;
      }
    }
    // Checks that the parser framed events and did not just accept bytes. A lost or merged event
    // skips the benchmark.
    if (events != in.events) {
      state.SkipWithError("the parser found the wrong number of events");
      return;
    }
    benchmark::DoNotOptimize(data_bytes);
  }
  // Reports throughput as the iteration count times the input size, the same figure as the memchr
  // scan, so the two columns compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes));
}

// The floor: one pass over the same chunks that finds every line break.
void run_memchr(benchmark::State& state, const FramingInput& in) {
  // Only counts line breaks: no event assembly, no data copies, no callback. A break never spans
  // chunks, because each break is one byte.
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const std::string_view chunk : in.chunks) {
      const char* at = chunk.data();
      const char* const end = at + chunk.size();
      // Each search starts just after the last hit and ends when no '\n' is left in the chunk.
      while (const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        ++lines;
        at = static_cast<const char*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes));
}

// One input shape: a name prefix and a function that returns its input at scale 1 or 2.
struct FramingCase {
  std::string name;
  std::function<const FramingInput&(std::size_t scale)> input;
};

// Two shapes: many small events in one chunk, and one huge event that arrives in 1 KiB pieces and
// stresses line carry-over.
const std::vector<FramingCase>& framing_cases() {
  static const std::vector<FramingCase> cases = {
      {"Framing/10k_events_one_chunk", events_input},
      {"Framing/1MiB_event_1KiB_chunks", big_input},
  };
  return cases;
}

// Builds names such as "Framing/10k_events_one_chunk_x2/parser" or
// "Framing/1MiB_event_1KiB_chunks/memchr". print_framing looks medians up by these same names, so
// both must build them the same way.
std::string framing_name(const FramingCase& c, std::size_t scale, std::string_view how) {
  return c.name + (scale == 1 ? "" : "_x2") + "/" + std::string(how);
}

// Registers four benchmarks for each shape: parser and memchr, each at scale 1 and 2, with five
// repetitions each, so RatioReporter has medians to compare.
void register_framing() {
  for (const FramingCase& c : framing_cases()) {
    for (const std::size_t scale : {1, 2}) {
      // The lambdas capture the input function and the scale by value and call it only when they
      // run, so the statics are built on first use.
      const auto input = c.input;
      benchmark::RegisterBenchmark(framing_name(c, scale, "parser").c_str(),
                                   [input, scale](benchmark::State& s) {
                                     run_parser(s, input(scale));
                                   })
          ->Unit(benchmark::kMicrosecond)
          ->Repetitions(5);
      benchmark::RegisterBenchmark(framing_name(c, scale, "memchr").c_str(),
                                   [input, scale](benchmark::State& s) {
                                     run_memchr(s, input(scale));
                                   })
          ->Unit(benchmark::kMicrosecond)
          ->Repetitions(5);
    }
  }
}

// ---- shared helpers -----------------------------------------------------------------------------

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The value below which `q` of the sorted samples lie (nearest rank).
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Nearest rank: rank = ceil(q·n). For 1,000 samples, q = 0.99 gives rank 990 and index 989. For
  // 5 samples, q = 0.5 gives ceil(2.5) = 3 and index 2, the middle. Callers must pass at least one
  // sample, since `v.size() - 1` wraps on an empty vector.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A private HOME with the XDG folders in it; removed at the end.
class TempRoot {
 public:
  // Only the home folder is created here. config() and data() are just paths under the same
  // temporary folder.
  TempRoot() { std::filesystem::create_directories(home()); }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config() const { return dir_ / "config"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  // The settings file the application reads from XDG_CONFIG_HOME. sign_in writes it before the
  // program or rig starts.
  std::filesystem::path settings_path() const {
    return config() / velmora::kAppIdentifier / "settings.json";
  }

  // Signs `username` in on disk, against `server_url`.
  void sign_in(const std::string& server_url, const std::string& token,
               const std::string& username) const {
    // A failed write throws. The benchmarks' try blocks turn that into a skipped benchmark.
    const auto settings = velmora::testing::signed_in_settings(server_url, token, username);
    if (!velmora::testing::write_settings_file(settings_path(), settings)) {
      throw std::runtime_error("cannot write settings.json");
    }
  }

 private:
  // The whole tree goes with this member when the TempRoot is destroyed.
  velmora::testing::TempDir dir_{"velmora-bench"};
};

// No id is set, because publish returns the id the service gives. The burst rounds reuse the same
// texts, but each publish gets a new id.
velmora::testing::ServiceMessage bench_message(std::size_t i) {
  velmora::testing::ServiceMessage m;
  m.title = "央行宣布下调存款准备金率 " + std::to_string(i);
  m.body = "The index rose 1.2% to 3,412.5, led by chip makers. "
           "分析人士认为，政策发力有助于稳定市场信心。";
  m.link = "https://news.example.com/a/" + std::to_string(i);
  m.level = "normal";
  return m;
}

// ---- delivery -----------------------------------------------------------------------------------

constexpr std::size_t kDeliveryEvents = 1000;
// These first events are published and awaited but not counted, so the measured 1,000 start after
// connections, buffers and the cache are warm.
constexpr std::size_t kWarmUpEvents = 50;

// When each event id reached one reader.
class Arrivals {
 public:
  // emplace keeps the first time seen for an id, so a repeated id never moves an arrival later.
  // The notify comes after the lock is released.
  void record(std::int64_t id, Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      seen_.emplace(id, at);
    }
    cv_.notify_all();
  }
  // Returns the time stored at arrival, not the time the wait ended. A reader waited on second
  // therefore still gets its true time. Answers nullopt on timeout.
  std::optional<Clock::time_point> wait(std::int64_t id, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return seen_.contains(id); })) return std::nullopt;
    return seen_.at(id);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Grows for the whole run and is guarded by mutex_. The reader threads write it and the
  // benchmark thread waits on it.
  std::map<std::int64_t, Clock::time_point> seen_;
};

// The id member of the event data in an SSE body, as a bare reader finds it.
std::optional<std::int64_t> id_in(std::string_view event) {
  // Takes the first "id": in the block and reads the digits after its five characters. strtoll
  // gives 0 when no number follows.
  const auto at = event.find("\"id\":");
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtoll(event.data() + at + 5, nullptr, 10);
}

// The baseline: libcurl reading the stream and cutting it at blank lines, nothing more.
class BareReader {
 public:
  // The thread starts at once and connects. Callers wait for the service to count the stream
  // before relying on it.
  BareReader(const std::string& url, const std::string& token) {
    thread_ = std::thread([this, url, token] { run(url, token); });
  }
  // stop_ makes the progress callback abort the transfer, so curl_easy_perform returns and the
  // join cannot hang on an open stream.
  ~BareReader() {
    stop_ = true;
    thread_.join();
  }
  Arrivals& arrivals() { return arrivals_; }

 private:
  // The time is taken once, on entry, so every event completed by this callback shares it. A block
  // cut between callbacks waits in buffer_ until its "\n\n" arrives.
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    const auto at = Clock::now();
    auto* self = static_cast<BareReader*>(self_ptr);
    self->buffer_.append(data, size * count);
    for (std::size_t end; (end = self->buffer_.find("\n\n")) != std::string::npos;) {
      if (const auto id = id_in(std::string_view(self->buffer_).substr(0, end))) {
        self->arrivals_.record(*id, at);
      }
      self->buffer_.erase(0, end + 2);
    }
    return size * count;
  }
  // curl calls this regularly even while no data flows. A nonzero return aborts the transfer.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<BareReader*>(self_ptr)->stop_ ? 1 : 0;
  }

  // Runs entirely on the reader's thread, and its result is ignored. Arrivals simply stop when the
  // stream ends or fails.
  void run(const std::string& url, const std::string& token) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    curl_slist* headers = nullptr;
    const std::string auth = "Authorization: Bearer " + token;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // An empty proxy string turns off any proxy, including one taken from the environment, to
    // match the headless program's environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Progress calls are off by default in libcurl. Turning them on is what lets on_progress see
    // stop_.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Blocks until the service ends the stream, an error occurs or on_progress aborts.
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  Arrivals arrivals_;
  // Touched only on the curl thread: the unfinished part of the last event.
  std::string buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// velmora-headless in a private home, its stdin and stdout on pipes; each stdout line is read
// as soon as it is written.
class Headless {
 public:
  // The pipes are close-on-exec, so the child inherits only the two ends duplicated onto its fds 0
  // and 1. dup2 clears that flag on the new descriptors.
  explicit Headless(const TempRoot& root) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads commands from the inner pipe and writes its lines to the outer one. Standard
    // error is inherited.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Only what the program needs: no proxy settings, as for the bare reader.
    std::vector<std::string> env = {
        "HOME=" + root.home().string(),
        "XDG_CONFIG_HOME=" + root.config().string(),
        "XDG_DATA_HOME=" + root.data().string(),
        "PATH=/usr/bin:/bin",
    };
    // The pointers refer into `env`, which outlives the posix_spawn call that copies them.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMORA_HEADLESS;
    char* argv[] = {program.data(), nullptr};
    // posix_spawn does no PATH search, so VELMORA_HEADLESS must hold a path to the program.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent closed the child's ends. Once the child exits, no writer is left, so read_lines
    // sees end of file and returns.
    stdin_ = in[1];
    stdout_ = out[0];
    // On a failed start, no reader thread exists yet. Closing both ends and throwing leaves
    // nothing to join.
    if (rc != 0) {
      ::close(stdin_);
      ::close(stdout_);
      throw std::runtime_error("cannot start " + program);
    }
    // Started last, after the descriptors are set, because read_lines uses stdout_ at once.
    reader_ = std::thread([this] { read_lines(); });
  }

  // Order matters: close stdin so the program exits, reap it, then join the reader. The reader
  // returns only after end of file, which comes with the child's exit.
  ~Headless() {
    if (stdin_ >= 0) ::close(stdin_);  // end of input: the program stops its tasks and exits
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(stdout_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Sends one command per line in a single write, and a short write throws. `line` must not
  // contain a newline.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to velmora-headless");
    }
  }

  Arrivals& arrivals() { return arrivals_; }

  // True once a news:stream line with state "online" has been read, false if `timeout` passes
  // first.
  bool wait_online(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return online_; });
  }

 private:
  // One timestamp for each read, shared by every line completed in it. An unfinished last line
  // stays in `pending` for the next read. Returns on end of file or a read error.
  void read_lines() {
    std::string pending;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return;
      const auto at = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        // The views point into `pending` and are used before the erase below invalidates them.
        on_line(std::string_view(pending).substr(start, end - start), at);
      }
      pending.erase(0, start);
    }
  }

  // Lines without "news: are dropped without parsing.
  void on_line(std::string_view line, Clock::time_point at) {
    if (line.find("\"news:") == std::string_view::npos) return;
    // Found without parsing the whole line, so that reading keeps pace with a burst: the
    // payload's own "id" comes before its "stored" record (members in key order), and the
    // benchmark's messages carry no audio (whose record has an "id" too).
    if (line.starts_with(R"({"event":"news:event")")) {
      // Works only when "event" is the first member, as the prefix check requires. For
      // `{"event":"news:event","payload":{"id":42,...`, the search finds "payload", then the first
      // "id": after it, and strtoll reads 42.
      const auto payload = line.find(R"("payload":{)");
      const auto id = payload == std::string_view::npos ? payload : line.find(R"("id":)", payload);
      if (id != std::string_view::npos) {
        arrivals_.record(std::strtoll(line.data() + id + 5, nullptr, 10), at);
      }
      return;
    }
    // Other news lines are parsed in full without exceptions. Bad JSON yields a discarded value,
    // which fails is_object and is ignored.
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    const auto payload = j.find("payload");
    if (payload == j.end() || !payload->is_object()) return;
    const std::string event = j.value("event", "");
    if (event == "news:event") {
      const auto id = payload->find("id");
      if (id != payload->end() && id->is_number_integer()) {
        arrivals_.record(id->get<std::int64_t>(), at);
      }
    } else if (event == "news:stream" && payload->value("state", "") == "online") {
      {
        // Set under the mutex that wait_online's predicate reads, so the notify cannot be missed.
        std::lock_guard lock(mutex_);
        online_ = true;
      }
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  Arrivals arrivals_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool online_ = false;
  // Declared last: the constructor starts it after every other member is ready.
  std::thread reader_;
};

// The test service with one user, and both readers of its live stream: a bare libcurl reader and
// velmora-headless signed in to it.
struct Readers {
  // Members are destroyed in reverse order. Headless exits and BareReader stops before `root`'s
  // folders are removed and the service is destroyed.
  velmora::testing::TestService svc{[] {
    velmora::testing::ServiceOptions options;
    options.stream_ping = 0ms;
    return options;
  }()};
  TempRoot root;
  std::unique_ptr<BareReader> bare;
  std::unique_ptr<Headless> headless;

  // Connects both; answers what failed, none when both are online.
  std::optional<std::string> connect() {
    velmora::testing::ServiceUser user;
    user.username = "bench";
    user.password = "pw";
    svc.add_user(user);
    const std::string token = svc.issue_token("bench");
    root.sign_in(svc.base_url(), token, "bench");
    bare = std::make_unique<BareReader>(
        svc.base_url() + "/api/stream?last_id=" + std::to_string(std::int64_t{1} << 62), token);
    if (!svc.wait_for_streams(1, 10s)) return "the bare reader did not connect";
    headless = std::make_unique<Headless>(root);
    headless->send(R"({"id":1,"cmd":"start_stream"})");
    // Needs both signs: the program reports online and the service counts a second open stream.
    if (!headless->wait_online(10s) || !svc.wait_for_streams(2, 10s)) {
      return "velmora-headless did not go online";
    }
    return std::nullopt;
  }
};

// -1 marks "not measured". print_delivery checks bare_p50 before dividing.
struct DeliveryFigures {
  double headless_p50 = -1;
  double headless_p99 = -1;
  double bare_p50 = -1;
  double bare_p99 = -1;
};
DeliveryFigures g_delivery;

// Events go one at a time: publish, then wait for both readers. Each latency is therefore measured
// on an otherwise idle stream, from just before the publish call.
void measure_delivery(benchmark::State& state) {
  for (auto _ : state) {
    Readers readers;
    if (const auto failed = readers.connect()) {
      state.SkipWithError(failed->c_str());
      return;
    }
    velmora::testing::TestService& svc = readers.svc;
    BareReader& bare = *readers.bare;
    Headless& headless = *readers.headless;

    std::vector<double> headless_us;
    std::vector<double> bare_us;
    Clock::duration measured{};
    for (std::size_t i = 0; i < kWarmUpEvents + kDeliveryEvents; ++i) {
      const auto sent = Clock::now();
      const std::int64_t id = svc.publish(bench_message(i));
      // Arrival times are recorded on the readers' own threads, so waiting for headless first does
      // not add to the bare reader's figure.
      const auto at_headless = headless.arrivals().wait(id, 10s);
      const auto at_bare = bare.arrivals().wait(id, 10s);
      if (!at_headless || !at_bare) {
        state.SkipWithError("an event did not arrive");
        return;
      }
      if (i < kWarmUpEvents) continue;
      headless_us.push_back(micros(*at_headless - sent));
      bare_us.push_back(micros(*at_bare - sent));
      // The manual time counts the slower reader for each event, so the benchmark's time covers
      // every measured delivery.
      measured += std::max(*at_headless, *at_bare) - sent;
    }
    state.SetIterationTime(std::chrono::duration<double>(measured).count());
    // Over 1,000 samples, p50 is index 499 and p99 is index 989 of the sorted values.
    g_delivery = {percentile(headless_us, 0.5), percentile(headless_us, 0.99),
                  percentile(bare_us, 0.5), percentile(bare_us, 0.99)};
    state.counters["p50_vs_bare"] = g_delivery.headless_p50 / g_delivery.bare_p50;
    state.counters["p99_vs_bare"] = g_delivery.headless_p99 / g_delivery.bare_p99;
    // The next iteration builds a fresh Readers, so nothing carries over.
    svc.stop();  // ends both streams, so the bare reader returns
  }
}

// ---- burst --------------------------------------------------------------------------------------

// N messages published at once on the service (as a catch-up or a busy minute brings them): the
// time until velmora-headless has printed the last one's "news:event" (the native side whole:
// parsing, the cache, the events), against a bare libcurl reader of the same stream getting the
// last one. Each size runs kBurstRounds times in one service; the medians count.
constexpr int kBurstRounds = 5;
const std::vector<std::size_t> kBurstSizes = {2000, 10000};

// One entry per round, in milliseconds, for each reader.
struct BurstFigures {
  std::vector<double> headless_ms;
  std::vector<double> bare_ms;
};
// Keyed by burst size, so print_burst finds each size's rounds.
std::map<std::size_t, BurstFigures> g_burst;

void measure_burst(benchmark::State& state, std::size_t size) {
  for (auto _ : state) {
    Readers readers;
    if (const auto failed = readers.connect()) {
      state.SkipWithError(failed->c_str());
      return;
    }
    velmora::testing::TestService& svc = readers.svc;
    BareReader& bare = *readers.bare;
    Headless& headless = *readers.headless;
    // Warm: the cache open and written once, the connections' buffers grown.
    const std::int64_t warm = svc.publish(bench_message(0));
    // The warm-up event is awaited on both readers before any round, so the first round is not
    // charged for opening the cache.
    if (!headless.arrivals().wait(warm, 10s) || !bare.arrivals().wait(warm, 10s)) {
      state.SkipWithError("the first event did not arrive");
      return;
    }
    BurstFigures& figures = g_burst[size];
    // Reset on each benchmark iteration, so only this run's rounds count.
    figures = {};
    Clock::duration measured{};
    for (int round = 0; round < kBurstRounds; ++round) {
      // The clock starts before the first publish, so a round's time includes publishing all
      // `size` messages. Only the last id is awaited.
      const auto sent = Clock::now();
      std::int64_t last = 0;
      for (std::size_t i = 0; i < size; ++i) last = svc.publish(bench_message(i));
      // 120 s allows for 10,000 events. A timeout on either reader skips the whole benchmark.
      const auto at_headless = headless.arrivals().wait(last, 120s);
      const auto at_bare = bare.arrivals().wait(last, 120s);
      if (!at_headless || !at_bare) {
        state.SkipWithError("the burst did not arrive whole");
        return;
      }
      // Microseconds divided by 1,000 give milliseconds.
      figures.headless_ms.push_back(micros(*at_headless - sent) / 1000);
      figures.bare_ms.push_back(micros(*at_bare - sent) / 1000);
      // The manual time counts velmora-headless only. The bare reader serves as the baseline in
      // the counter.
      measured += *at_headless - sent;
      // The next burst starts on a quiet program.
      std::this_thread::sleep_for(200ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(measured).count());
    // With five rounds, the median is index 2: ceil(2.5) = 3, minus one.
    state.counters["vs_bare"] = percentile(figures.headless_ms, 0.5) /
                                percentile(figures.bare_ms, 0.5);
    svc.stop();
  }
}

// One benchmark per size, each a single iteration that holds all five rounds. A thrown set-up
// error becomes a skip instead of ending the run.
void register_burst() {
  for (const std::size_t size : kBurstSizes) {
    benchmark::RegisterBenchmark(("Burst/" + std::to_string(size)).c_str(),
                                 [size](benchmark::State& s) {
                                   try {
                                     measure_burst(s, size);
                                   } catch (const std::exception& e) {
                                     s.SkipWithError(e.what());
                                   }
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

// ---- abort --------------------------------------------------------------------------------------

constexpr auto kAbortGoal = 100ms;
// Each wait state is measured this many times, one stop per iteration.
constexpr int kAbortRounds = 20;

// A loopback port that never answers a connection attempt: its listener never accepts and its
// queue is full, so further handshakes are dropped and a connect waits.
class BlackHole {
 public:
  // Binding to port 0 lets the kernel choose. getsockname writes the chosen port back into `a`,
  // which the fillers then connect to.
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot open the black-hole listener");
    }
    port_ = ntohs(a.sin_port);
    // Four non-blocking connects whose results are ignored. Their sockets stay open until
    // destruction, so their handshakes keep the listener's queue occupied.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  ~BlackHole() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The folders the in-process application reads (the process's HOME and XDG folders).
const TempRoot* g_home = nullptr;

// The application in process on the recording shell, signed in against `server_url`, with one
// cached message so that a start needs no look-up at the service.
class AbortRig {
 public:
  // Uses g_home, which main sets before any benchmark runs. Every declared window is created on
  // the shell before setup_app runs.
  AbortRig(const std::string& server_url, const std::string& token) {
    g_home->sign_in(server_url, token, "bench");
    for (const auto& config : velmora::declared_windows()) (void)shell_.create_window(config);
    if (!velmora::setup_app(app_)) throw std::runtime_error("set-up failed");
    velmora::Message m;
    m.id = 1;
    m.title = "seed";
    m.type = "message";
    m.created_at = "2025-03-04T09:02:11+08:00";
    // Writes the seed message through the application's own cache handle. A missing handle or a
    // failed upsert throws.
    auto db = app_.state()->db.lock();
    if (!*db || !velmora::upsert_messages(**db, {m})) {
      throw std::runtime_error("cannot seed the cache");
    }
  }
  // Runs before any member is destroyed, so tasks that use app_ end while it still exists.
  ~AbortRig() { runtime_.shutdown(10s); }
  AbortRig(const AbortRig&) = delete;
  AbortRig& operator=(const AbortRig&) = delete;

  velmora::App& app() { return app_; }

  // The promise is shared with the responder, so an answer that comes after the 20-second limit
  // still has a live promise to fill. A timeout answers an error "no answer".
  velmora::CommandResult call(const std::string& name) {
    auto promise = std::make_shared<std::promise<velmora::CommandResult>>();
    auto answer = promise->get_future();
    velmora::CommandCall c;
    c.name = name;
    c.respond = velmora::Responder([promise](velmora::CommandResult r) {
      promise->set_value(std::move(r));
    });
    velmora::handle_page_call(app_, std::move(c));
    if (answer.wait_for(20s) != std::future_status::ready) {
      return std::unexpected(std::string("no answer"));
    }
    return answer.get();
  }

  // Whether the stream reported `state` since the log was last cleared.
  bool reported(const std::string& state) {
    // Scans the shell's news:stream log since the last clear_log. A line without "payload" makes
    // at() throw.
    for (const auto& line : shell_.events("news:stream")) {
      if (line.at("payload").value("state", "") == state) return true;
    }
    return false;
  }
  void clear_log() { shell_.clear_log(); }

 private:
  // The order matters: shell_ and runtime_ are built before app_, which is constructed with
  // references to both.
  velmora::FakeShell shell_;
  velmora::TaskRuntime runtime_;
  velmora::App app_{shell_, runtime_};
};

struct WaitState {
  std::string name;
  // Arranges the service so that a started stream ends up in this wait.
  std::function<void(velmora::testing::TestService&)> arrange;
  // Whether the stream has reached the wait.
  std::function<bool(AbortRig&, velmora::testing::TestService&)> reached;
  // Points the rig at a BlackHole instead of the service, so the stream stays in its connect.
  bool black_hole = false;
  // In this state the connection is meant to have ended, so run_abort accepts an "offline" report.
  bool pause = false;  // the wait after a connection ended
};

const std::vector<WaitState>& wait_states() {
  using velmora::testing::Reply;
  using velmora::testing::TestService;
  // Four waits. "connect" reports connecting against the black hole. "head" holds the reply to
  // /api/stream for 60 s. "body" is a normal open stream, seen as online with one stream open.
  // "pause" refuses each attempt with 503, so the task sits in its retry delay.
  static const std::vector<WaitState> states = {
      {"connect", [](TestService&) {},
       [](AbortRig& rig, TestService&) { return rig.reported("connecting"); }, true},
      {"head",
       [](TestService& s) {
         Reply slow = Reply::json(200, Json::object());
         slow.delay = 60s;
         // Not only the first request: every request to /api/stream gets the same delay.
         slow.once = false;
         s.script("GET", "/api/stream", slow);
       },
       [](AbortRig&, TestService& s) { return !s.requests("GET", "/api/stream").empty(); }},
      {"body", [](TestService&) {},
       [](AbortRig& rig, TestService& s) {
         return rig.reported("online") && s.open_streams() == 1;
       }},
      {"pause",
       [](TestService& s) {
         Reply refused = Reply::detail(503, "busy");
         // Every attempt is refused, so no retry can come online during the round.
         refused.once = false;
         s.script("GET", "/api/stream", refused);
       },
       [](AbortRig& rig, TestService&) { return rig.reported("offline"); }, false, true},
  };
  return states;
}

// Keyed by wait name. print_abort reads it after the run.
std::map<std::string, std::vector<double>> g_abort_ms;

void run_abort(benchmark::State& state, const WaitState& wait) {
  velmora::testing::ServiceOptions options;
  options.stream_ping = 0ms;
  velmora::testing::TestService svc(options);
  velmora::testing::ServiceUser user;
  user.username = "bench";
  user.password = "pw";
  svc.add_user(user);
  // The script is set before the rig exists, so the first start_stream already meets it.
  wait.arrange(svc);
  std::optional<BlackHole> hole;
  // Made before the rig, because the rig signs in against the hole's URL. The token still comes
  // from the service.
  if (wait.black_hole) hole.emplace();
  AbortRig rig(hole ? hole->url() : svc.base_url(), svc.issue_token("bench"));
  // Long enough that the pause is still running when the stop comes.
  rig.app().stream_retry_delay = 60s;

  // A reference into the map, cleared so each run keeps only its own samples.
  std::vector<double>& samples = g_abort_ms[wait.name];
  samples.clear();
  for (auto _ : state) {
    // Resets the request record and the event log for each round, so `reached` sees only this
    // round's request and states.
    svc.clear_requests();
    rig.clear_log();
    if (!rig.call("start_stream")) {
      state.SkipWithError("start_stream failed");
      return;
    }
    // The handle is copied right after start_stream, so it can still be waited on after
    // stop_stream.
    const std::optional<velmora::TaskHandle> task = rig.app().state()->stream_task.copy();
    if (!task || !velmora::testing::eventually([&] { return wait.reached(rig, svc); })) {
      state.SkipWithError("the stream never reached the wait");
      return;
    }
    // Settled into the wait: the state is reported just before the task enters it.
    std::this_thread::sleep_for(20ms);
    // Except in "pause", an offline report means the connection ended early. The stop would then
    // be timed from the pause, not from the intended wait.
    if (!wait.pause && rig.reported("offline")) {
      state.SkipWithError("the connection ended before the stop");
      return;
    }

    // Timed from just before stop_stream to the task's end. The call's own result is not checked.
    const auto stop = Clock::now();
    (void)rig.call("stop_stream");
    if (!task->wait_for(10s)) {
      state.SkipWithError("the task did not end after stop_stream");
      return;
    }
    const auto took = Clock::now() - stop;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples.push_back(std::chrono::duration<double, std::milli>(took).count());
    // The next round must start with no stream left on the service.
    if (!velmora::testing::eventually([&] { return svc.open_streams() == 0; })) {
      state.SkipWithError("a stream stayed open after the stop");
      return;
    }
  }
  if (samples.empty()) return;
  const double goal_ms = std::chrono::duration<double, std::milli>(kAbortGoal).count();
  // With 20 samples, the median is index 9: ceil(10) = 10, minus one.
  state.counters["median_vs_goal"] = percentile(samples, 0.5) / goal_ms;
  state.counters["worst_vs_goal"] = *std::max_element(samples.begin(), samples.end()) / goal_ms;
}

void register_abort() {
  for (const WaitState& wait : wait_states()) {
    benchmark::RegisterBenchmark(("Abort/" + wait.name).c_str(),
                                 [&wait](benchmark::State& s) {
                                   try {
                                     run_abort(s, wait);
                                   } catch (const std::exception& e) {
                                     s.SkipWithError(e.what());
                                   }
                                 })
        ->UseManualTime()
        ->Iterations(kAbortRounds)
        ->Unit(benchmark::kMillisecond);
  }
}

// ---- report -------------------------------------------------------------------------------------

void print_framing(const velmora::bench::RatioReporter& reporter) {
  // Needs all four medians of a shape. The last figure is the parser's growth: for example, 400 µs
  // at scale 1 and 820 µs at scale 2 give 2.05, against 2.00 for linear cost.
  for (const FramingCase& c : framing_cases()) {
    const double parser = reporter.median(framing_name(c, 1, "parser"));
    const double scan = reporter.median(framing_name(c, 1, "memchr"));
    const double parser2 = reporter.median(framing_name(c, 2, "parser"));
    const double scan2 = reporter.median(framing_name(c, 2, "memchr"));
    if (parser <= 0 || scan <= 0 || parser2 <= 0 || scan2 <= 0) {
      std::printf("%s: ratio unavailable (every framing benchmark of it must run)\n",
                  c.name.c_str());
      continue;
    }
    std::printf("%s: parser / memchr scan %.2f (goal <= 3); twice the input: %.2f; "
                "parser cost for twice the input %.2fx (linear: 2.00)\n",
                c.name.c_str(), parser / scan, parser2 / scan2, parser2 / parser);
  }
}

void print_delivery() {
  // bare_p50 stays -1 unless BM_Delivery finished, which also guards the division.
  if (g_delivery.bare_p50 <= 0) {
    std::printf("delivery: ratio unavailable (BM_Delivery must run)\n");
    return;
  }
  std::printf("delivery over %zu events: p50 headless / bare libcurl %.2f, p99 %.2f "
              "(goal <= 1.5)\n",
              kDeliveryEvents, g_delivery.headless_p50 / g_delivery.bare_p50,
              g_delivery.headless_p99 / g_delivery.bare_p99);
}

void print_burst() {
  for (const std::size_t size : kBurstSizes) {
    const auto it = g_burst.find(size);
    // A size that was skipped or filtered out has no entry or an empty one, and is reported as
    // unavailable.
    if (it == g_burst.end() || it->second.bare_ms.empty()) {
      std::printf("burst of %zu: ratio unavailable (Burst/%zu must run)\n", size, size);
      continue;
    }
    const BurstFigures& f = it->second;
    const double headless = percentile(f.headless_ms, 0.5);
    const double bare = percentile(f.bare_ms, 0.5);
    std::printf("burst of %zu events published at once, until the last is printed: headless / "
                "bare libcurl reader %.2f (goal <= 3), median of %zu; headless %.0f ms, bare "
                "%.0f ms\n",
                size, headless / bare, f.bare_ms.size(), headless, bare);
  }
}

void print_abort() {
  const double goal_ms = std::chrono::duration<double, std::milli>(kAbortGoal).count();
  for (const WaitState& wait : wait_states()) {
    const auto it = g_abort_ms.find(wait.name);
    // Wait states with no samples are left out without a line.
    if (it == g_abort_ms.end() || it->second.empty()) continue;
    const double median = percentile(it->second, 0.5);
    const double worst = *std::max_element(it->second.begin(), it->second.end());
    std::printf("abort in %s: median / 100 ms goal %.3f, worst of %zu / goal %.3f "
                "(goal <= 1)\n",
                wait.name.c_str(), median / goal_ms, it->second.size(), worst / goal_ms);
  }
}

// Set-up failures (no pipe, no program, no port) skip the benchmark instead of ending the run.
void BM_Delivery(benchmark::State& state) {
  try {
    measure_delivery(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// One iteration: all 1,050 events run inside it, and the manual time covers the 1,000 measured
// ones.
BENCHMARK(BM_Delivery)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Called while the program still has one thread, before any reader starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The in-process application reads its folders from here; set before any thread starts.
  const TempRoot home;
  // Set before any benchmark runs, because AbortRig reads it to sign in.
  g_home = &home;
  ::setenv("HOME", home.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);

  // Registered before Initialize, so the command-line filter can select these benchmarks by name.
  register_framing();
  register_burst();
  register_abort();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colored tables only when standard output is a terminal.
  velmora::bench::RatioReporter reporter(isatty(fileno(stdout))
                                             ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The ratios come after the tables: framing from the reporter's medians, the rest from the
  // globals the benchmarks filled.
  print_framing(reporter);
  print_delivery();
  print_burst();
  print_abort();
  return 0;
}

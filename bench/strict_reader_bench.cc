// The strict message-list reader against nlohmann::json::parse over the same history body.
//
// The figure is the ratio of the two times from one run (nlohmann / strict; higher is faster),
// so it does not depend on the machine's speed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/records/message.h"
#include "ratio_reporter.h"

namespace {

// Builds one fixed, pseudo-random list of messages, serializes it once, and times two parsers over
// the same body: the project's strict message-list reader and nlohmann::json::parse. The generator
// seeds every field from one Lcg, so each run builds the same body. Both benchmarks share that
// body through a function-local static. main runs them with a RatioReporter and prints the ratio
// of their median times.
constexpr std::size_t kMessages = 5000;

// A fixed linear congruential generator, so every run reads the same bytes.
class Lcg {
 public:
  std::uint32_t next() {
    // A 64-bit multiply-add step that wraps modulo 2^64; shifting right by 33 keeps the top 31
    // bits, so next() returns values below 2^31.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // n must be nonzero, since the modulo by zero is undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next()) % n; }

 private:
  // A fixed starting state, so the sequence and the generated body are the same on every run.
  std::uint64_t state_ = 0x5eed;
};

const std::vector<std::string>& title_parts() {
  static const std::vector<std::string> parts = {
      "央行宣布下调存款准备金率",
      "Markets open higher as tech rallies",
      "国务院常务会议部署稳就业举措",
      "Oil slips after inventory build",
      "多地出台楼市新政",
      "Fed minutes show caution on cuts",
      "新能源汽车出口同比增长",
      "Chipmaker beats estimates",
      "统计局发布最新物价数据",
  };
  return parts;
}

const std::vector<std::string>& body_parts() {
  static const std::vector<std::string> parts = {
      "**要点**：下调 0.5 个百分点，释放长期资金约 1 万亿元。\n\n",
      "- 市场预期此前已有所反映\n- 银行间利率小幅回落\n",
      "> \"We remain data dependent,\" the statement said.\n\n",
      "详见 [原文](https://news.example.com/article/20250304/090211)。\n",
      "The index rose 1.2% to 3,412.5, led by semiconductor and software names.\n",
      "分析人士认为，政策发力有助于稳定市场信心，后续仍需关注落地情况。\n",
      "| 指标 | 数值 |\n|---|---|\n| CPI | 0.7% |\n| PPI | -2.2% |\n",
  };
  return parts;
}

std::string make_history_body() {
  Lcg rng;
  std::vector<velmora::Message> list;
  list.reserve(kMessages);
  const std::vector<std::string> levels = {"normal", "important", "urgent"};
  const std::vector<std::string> types = {"news", "flash", "report"};
  for (std::size_t i = 0; i < kMessages; ++i) {
    velmora::Message m;
    // Ids count down from 1,200,000 to 1,195,001, so every message has a distinct id.
    m.id = static_cast<std::int64_t>(1'200'000 - i);
    m.title = title_parts()[rng.below(title_parts().size())];
    for (std::size_t p = 0; p < 3 + rng.below(3); ++p) {
      m.body += body_parts()[rng.below(body_parts().size())];
    }
    if (rng.below(2) == 0) m.link = "https://news.example.com/a/" + std::to_string(m.id);
    // About four in five messages get a channel id from 1 to 12; the rest leave it unset.
    if (rng.below(5) != 0) m.channel_id = static_cast<std::int64_t>(1 + rng.below(12));
    m.level = levels[rng.below(levels.size())];
    m.type = types[rng.below(types.size())];
    const std::size_t images = rng.below(4);
    for (std::size_t k = 0; k < images; ++k) {
      m.images.push_back("https://img.example.com/" + std::to_string(m.id) + "/" +
                         std::to_string(k) + ".jpg");
    }
    // The cover is set only when there is at least one image.
    if (!m.images.empty()) m.cover = m.images.front();
    if (rng.below(4) == 0) {
      m.audio = velmora::Audio{
          .id = "au" + std::to_string(m.id),
          .url = "https://cdn.example.com/audio/" + std::to_string(m.id) + ".mp3",
          .name = "早间播报 " + std::to_string(i) + ".mp3",
          .size = static_cast<std::int64_t>(20'000 + rng.below(400'000)),
          .mime = "audio/mpeg",
      };
    }
    m.is_recalled = rng.below(50) == 0;
    // Days cycle 1 to 28 and get a leading zero when below 10, so i = 8 gives "09" and i = 9 gives
    // "10". Minutes are 10 + i % 50, which stays two digits (10 to 59).
    m.created_at = "2025-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) +
                   "T09:" + std::to_string(10 + i % 50) + ":00+08:00";
    list.push_back(std::move(m));
  }
  // The serialized list is the body both parsers read, so both benchmarks see the same bytes.
  return velmora::write_message(list);
}

const std::string& history_body() {
  // Built once on first use. Each benchmark calls this before its timing loop, so the generation
  // cost falls outside the timed iterations.
  static const std::string body = make_history_body();
  return body;
}

void BM_StrictReader(benchmark::State& state) {
  const std::string& body = history_body();
  for (auto _ : state) {
    auto list = velmora::read_message_list(body);
    // Checking the count as well as success makes a reader that accepts the body but drops
    // messages fail.
    if (!list || list->size() != kMessages) {
      state.SkipWithError("the strict reader rejected the history body");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  // Reports throughput as the body size times the number of iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = history_body();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    if (doc.size() != kMessages) {
      state.SkipWithError("nlohmann::json::parse gave the wrong count");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with status 1 when an argument is not a benchmark flag.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colour only on a terminal, so logs stay plain text.
  velmora::bench::RatioReporter reporter(isatty(fileno(stdout))
                                             ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double strict = reporter.median("BM_StrictReader");
  const double nlohmann = reporter.median("BM_NlohmannParse");
  // A non-positive median is treated as a benchmark that did not run, for example one excluded by
  // a filter.
  if (strict <= 0.0 || nlohmann <= 0.0) {
    std::printf("strict reader vs nlohmann::json::parse: ratio unavailable (both benchmarks must "
                "run)\n");
    return 0;
  }
  std::printf("strict reader vs nlohmann::json::parse: ratio %.2f (goal >= 0.70; higher is "
              "faster)\n",
              nlohmann / strict);
  return 0;
}

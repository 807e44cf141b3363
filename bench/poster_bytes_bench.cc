// Reading the `bytes` argument of a 4 MiB share poster (a JSON array of numbers, as the page sends
// it) with the command argument reader, against nlohmann::json::parse of the same text.
//
// The figure is the ratio of the two times from one run (nlohmann / reader; higher is faster).

#include <cstdio>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/args.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kPosterBytes = 4 * 1024 * 1024;

const std::string& poster_args() {
  static const std::string text = [] {
    std::string t = R"({"filename":"poster-123-20250304.png","bytes":[)";
    std::uint32_t state = 0x1234567;
    for (std::size_t i = 0; i < kPosterBytes; ++i) {
      if (i) t += ',';
      state = state * 1103515245u + 12345u;
      t += std::to_string((state >> 16) & 0xFF);
    }
    t += "]}";
    return t;
  }();
  return text;
}

void BM_ArgsBytes(benchmark::State& state) {
  const std::string& text = poster_args();
  for (auto _ : state) {
    const velmora::Args args("save_share_image", text);
    auto bytes = args.bytes("bytes");
    if (!bytes || bytes->size() != kPosterBytes) {
      state.SkipWithError("the argument reader refused the poster");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = poster_args();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    if (doc["bytes"].size() != kPosterBytes) {
      state.SkipWithError("nlohmann::json::parse gave the wrong count");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
}

BENCHMARK(BM_ArgsBytes)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::bench::RatioReporter reporter(isatty(fileno(stdout))
                                             ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double reader = reporter.median("BM_ArgsBytes");
  const double nlohmann = reporter.median("BM_NlohmannParse");
  if (reader <= 0.0 || nlohmann <= 0.0) {
    std::printf("poster bytes argument vs nlohmann::json::parse: ratio unavailable\n");
    return 0;
  }
  std::printf("poster bytes argument vs nlohmann::json::parse: ratio %.2f (goal >= 0.70; higher "
              "is faster)\n",
              nlohmann / reader);
  return 0;
}

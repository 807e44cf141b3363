// Reading the `bytes` argument of a 4 MiB share poster (a JSON array of numbers, as the page sends
// it) with the command argument reader, against the floor of the same work: a std::from_chars loop
// over the same digits into a byte buffer, with no checks beyond what from_chars does.
//
// The figure is the ratio of the two times from one run (reader / floor; lower is faster). The
// element-by-element reading that a refused array still takes (for its reason) is shown beside it.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "app/dispatch/args.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kPosterBytes = 4 * 1024 * 1024;

// The arguments as the page writes them; `first` is the first element's text.
std::string poster_args(const char* first) {
  std::string t = R"({"filename":"poster-123-20250304.png","bytes":[)";
  t += first;
  std::uint32_t state = 0x1234567;
  for (std::size_t i = 1; i < kPosterBytes; ++i) {
    t += ',';
    state = state * 1103515245u + 12345u;
    t += std::to_string((state >> 16) & 0xFF);
  }
  t += "]}";
  return t;
}

const std::string& plain_args() {
  static const std::string text = poster_args("7");
  return text;
}

// "-0" reads as 0 but is no plain digit run: the whole array goes the element-by-element way.
const std::string& signed_zero_args() {
  static const std::string text = poster_args("-0");
  return text;
}

void read_with_args(benchmark::State& state, const std::string& text) {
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

void BM_ArgsBytes(benchmark::State& state) { read_with_args(state, plain_args()); }
void BM_ArgsBytesElementwise(benchmark::State& state) { read_with_args(state, signed_zero_args()); }

void BM_FromCharsFloor(benchmark::State& state) {
  const std::string& text = plain_args();
  const std::size_t open = text.find('[');
  for (auto _ : state) {
    std::vector<std::uint8_t> out(kPosterBytes);
    const char* p = text.data() + open + 1;
    const char* const end = text.data() + text.size();
    std::size_t n = 0;
    while (p < end && n < kPosterBytes) {
      unsigned value = 0;
      const auto [next, ec] = std::from_chars(p, end, value);
      if (ec != std::errc()) break;
      out[n++] = static_cast<std::uint8_t>(value);
      p = next + 1;
    }
    if (n != kPosterBytes) {
      state.SkipWithError("the from_chars loop lost count");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_ArgsBytes)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ArgsBytesElementwise)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_FromCharsFloor)->Unit(benchmark::kMillisecond)->Repetitions(5);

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
  const double elementwise = reporter.median("BM_ArgsBytesElementwise");
  const double floor = reporter.median("BM_FromCharsFloor");
  if (reader <= 0.0 || floor <= 0.0) {
    std::printf("poster bytes argument vs a from_chars loop: ratio unavailable\n");
    return 0;
  }
  std::printf("poster bytes argument (4 MiB) vs a from_chars loop over the same digits: ratio %.2f "
              "(goal <= 1.5; lower is faster)\n",
              reader / floor);
  if (elementwise > 0.0) {
    std::printf("  the element-by-element reading of the same array vs the from_chars loop: "
                "ratio %.2f\n",
                elementwise / floor);
  }
  return 0;
}

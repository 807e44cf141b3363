// The task pool under a burst: how long a new group's first task waits for a worker while 200
// groups' tasks wait on one of two slots (as pictures of 200 hosts wait for the two SVG drawing
// slots), against the same wait on an idle pool, measured in the same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <semaphore>
#include <string>
#include <vector>

#include "core/runtime/task_runtime.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWaitingGroups = 200;
constexpr auto kGoal = 100ms;

// Per case: the wait of each round, in milliseconds.
std::vector<double> g_idle_ms;
std::vector<double> g_burst_ms;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The pool the picture fetch uses: eight workers, four tasks of one host at once.
void run_case(benchmark::State& state, int waiting_groups, std::vector<double>& samples) {
  samples.clear();
  for (auto _ : state) {
    std::counting_semaphore<2> slots(0);  // both slots taken for the whole round
    std::atomic<int> waiting = 0;
    velmora::TaskRuntime runtime(8, 1, 4);
    for (int g = 0; g < waiting_groups; ++g) {
      runtime.spawn(
          [&](velmora::TaskContext& task) {
            ++waiting;
            while (!slots.try_acquire_for(20ms)) {
              if (task.aborted()) return;
            }
            slots.release();
          },
          velmora::TaskLane::kShared, "host " + std::to_string(g));
    }
    const auto settle = Clock::now() + 30s;
    while (waiting < waiting_groups && Clock::now() < settle) std::this_thread::sleep_for(1ms);

    std::promise<Clock::time_point> started;
    auto started_at = started.get_future();
    const auto asked = Clock::now();
    runtime.spawn([&](velmora::TaskContext&) { started.set_value(Clock::now()); },
                  velmora::TaskLane::kShared, "new host");
    if (started_at.wait_for(120s) != std::future_status::ready) {
      state.SkipWithError("the new group's task never started");
      return;
    }
    const auto took = started_at.get() - asked;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples.push_back(std::chrono::duration<double, std::milli>(took).count());
    runtime.shutdown(10s);
  }
}

void BM_NewGroupOnIdlePool(benchmark::State& state) { run_case(state, 0, g_idle_ms); }
void BM_NewGroupBehind200Waiting(benchmark::State& state) {
  run_case(state, kWaitingGroups, g_burst_ms);
}

BENCHMARK(BM_NewGroupOnIdlePool)->UseManualTime()->Iterations(15)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewGroupBehind200Waiting)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::bench::RatioReporter reporter(isatty(fileno(stdout))
                                             ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double idle = median(g_idle_ms);
  const double burst = median(g_burst_ms);
  if (idle <= 0 || burst <= 0) {
    std::printf("pool: ratio unavailable (both benchmarks must run)\n");
    return 0;
  }
  const double goal_ms = std::chrono::duration<double, std::milli>(kGoal).count();
  const double worst = *std::max_element(g_burst_ms.begin(), g_burst_ms.end());
  std::printf("pool: a new group's first task behind %d waiting groups / on an idle pool %.2f "
              "(median of %zu); median / 100 ms goal %.4f, worst / goal %.4f (goal <= 1)\n",
              kWaitingGroups, burst / idle, g_burst_ms.size(), burst / goal_ms, worst / goal_ms);
  return 0;
}

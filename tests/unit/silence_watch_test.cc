// When a live stream's silence means its connection is gone.

#include "core/http/silence_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = SilenceWatch::Clock;

struct Arrival {
  int at_ms;
  bool comment;
};

struct SilenceCase {
  const char* name;
  std::vector<Arrival> arrivals;
  std::optional<int> limit_ms;  // none: no silence is too long
};

class SilenceWatchTest : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceWatchTest, AllowsThreeSteadyBeatsOfSilenceAfterTheLastBytes) {
  const SilenceCase& c = GetParam();
  const Clock::time_point t0{};
  SilenceWatch watch(t0);
  for (const Arrival& a : c.arrivals)
    watch.heard(t0 + std::chrono::milliseconds(a.at_ms), a.comment);
  const Clock::time_point last = t0 + std::chrono::milliseconds(c.arrivals.back().at_ms);
  if (!c.limit_ms) {
    EXPECT_EQ(watch.limit(), std::nullopt);
    EXPECT_FALSE(watch.too_quiet(last + 24h));
    return;
  }
  const auto limit = std::chrono::milliseconds(*c.limit_ms);
  EXPECT_EQ(watch.limit(), Clock::duration(limit));
  EXPECT_FALSE(watch.too_quiet(last + limit));
  EXPECT_TRUE(watch.too_quiet(last + limit + 1ms));
}

INSTANTIATE_TEST_SUITE_P(
    Beats, SilenceWatchTest,
    ::testing::Values(
        SilenceCase{"SteadyBeat", {{1000, true}, {2000, true}, {3000, true}}, 3000},
        SilenceCase{"JitterWithinAQuarter", {{0, true}, {15000, true}, {31000, true}}, 48000},
        SilenceCase{"OneBeatIsNoRhythmYet", {{1000, true}, {2000, true}}, std::nullopt},
        SilenceCase{"BeatsThatDisagree", {{1000, true}, {2000, true}, {5000, true}}, std::nullopt},
        SilenceCase{"EventsAloneSetNoLimit",
                    {{1000, false}, {2000, false}, {3000, false}, {4000, false}},
                    std::nullopt},
        // Two comment lines at once (a greeting and a ping) are one beat's start.
        SilenceCase{
            "ABurstIsNoBeat", {{1000, true}, {1010, true}, {2000, true}, {3000, true}}, 3000},
        // Events after the beat is known keep the connection alive: silence counts from them.
        SilenceCase{"EventsRestartTheSilence",
                    {{1000, true}, {2000, true}, {3000, true}, {4500, false}},
                    3000},
        // A later steady beat replaces the earlier one.
        SilenceCase{"ANewSteadyBeat",
                    {{1000, true}, {2000, true}, {3000, true}, {5000, true}, {7000, true}},
                    6000},
        // A service that lengthens its beat, unevenly: the limit follows its first longer beat,
        // not the old steady one.
        SilenceCase{"ALongerBeatLengthensTheLimit",
                    {{1000, true}, {2000, true}, {3000, true}, {6500, true}, {9000, true}},
                    10500},
        // Once the longer beats have passed, a shorter one tightens the limit again.
        SilenceCase{
            "AShorterBeatTightensItOnceTheLongerOnesPassed",
            {{0, true}, {10000, true}, {20000, true}, {21000, true}, {22000, true}, {23000, true}},
            3000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora

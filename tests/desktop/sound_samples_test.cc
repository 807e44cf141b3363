/*
 * Tests the chime sample generator and the sound-name lookup. Chimes are rendered at 8000 samples
 * per second and checked on three things: their length, the pitch of each 0.18 s step (estimated
 * from sign changes), and their envelope, which must be near silent at the start, loud 20 ms in
 * and near silent again 150 ms in. The peak must not pass kChimePeak. sound_named must accept
 * exactly four names, and cue_resource must give nothing for the plain chime and different
 * resources for the two cues.
 */
#include "desktop/sound_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace velmora::desktop {
namespace {

constexpr int kRate = 8000;

// The pitch of a stretch of samples, from its sign changes.
double pitch(std::span<const float> samples, double from, double seconds) {
  // A tone of f Hz crosses zero 2f times a second, so the count is halved and divided by the time.
  // For example, 880 Hz over 0.16 s gives about 282 changes, and 282 / 2 / 0.16 ≈ 880. The stretch
  // is cut at the end of the samples, but the divisor stays `seconds`.
  const auto first = static_cast<std::size_t>(std::lround(from * kRate));
  const auto count = static_cast<std::size_t>(std::lround(seconds * kRate));
  const auto part = samples.subspan(first, std::min(count, samples.size() - first));
  int changes = 0;
  for (std::size_t i = 1; i < part.size(); ++i) changes += (part[i - 1] < 0) != (part[i] < 0);
  return changes / 2.0 / seconds;
}

// The loudest sample in the 4 ms from `t`.
float level(std::span<const float> samples, double t) {
  const auto first = static_cast<std::size_t>(std::lround(t * kRate));
  // At 8000 samples per second, 32 samples span the 4 ms; a start near the end takes only the
  // samples left.
  const auto part = samples.subspan(first, std::min<std::size_t>(32, samples.size() - first));
  float most = 0;
  for (float s : part) most = std::max(most, std::abs(s));
  return most;
}

TEST(ChimeSamples, PlayTheTonesAtTheirStepsWithTheirRiseAndFall) {
  struct ChimeCase {
    bool urgent;
    double seconds;
    std::vector<double> tones;  // one a 0.18 s step
  };
  // The plain chime is one 0.16 s tone. The urgent chime starts tones at 0, 0.18 and 0.36 s, so
  // the last one ends at 0.36 + 0.16 = 0.52 s.
  const ChimeCase cases[] = {
      {false, 0.16, {880}},
      {true, 0.52, {740, 560, 740}},
  };
  for (const ChimeCase& c : cases) {
    SCOPED_TRACE(c.urgent ? "urgent" : "plain");
    const std::vector<float> samples = chime_samples(c.urgent, kRate);
    // The length may differ by at most one sample.
    EXPECT_NEAR(static_cast<double>(samples.size()) / kRate, c.seconds, 1.0 / kRate);
    for (std::size_t k = 0; k < c.tones.size(); ++k) {
      const double at = 0.18 * static_cast<double>(k);
      EXPECT_NEAR(pitch(samples, at, 0.16), c.tones[k], 10) << "tone " << k;
      EXPECT_LT(level(samples, at), 0.01F) << "tone " << k;
      EXPECT_GT(level(samples, at + 0.02), 0.14F) << "tone " << k;
      EXPECT_LT(level(samples, at + 0.15), 0.001F) << "tone " << k;
    }
    // Only the largest signed value is compared, so this bounds the positive peak.
    EXPECT_LE(*std::max_element(samples.begin(), samples.end()), kChimePeak);
  }
}

TEST(SoundNamed, KnowsTheFourSoundsAndNothingElse) {
  EXPECT_EQ(sound_named("chime"), Sound::kChime);
  EXPECT_EQ(sound_named("urgent"), Sound::kUrgentChime);
  EXPECT_EQ(sound_named("boy"), Sound::kBoyCue);
  EXPECT_EQ(sound_named("girl"), Sound::kGirlCue);
  // Matching is exact. A different case, a trailing space, an asset path and the empty string all
  // give no sound.
  for (const char* other : {"", "Chime", "system", "/assets/newmessagesboy.mp3", "boy "}) {
    EXPECT_EQ(sound_named(other), std::nullopt) << other;
  }
  EXPECT_EQ(cue_resource(Sound::kChime), std::nullopt);
  EXPECT_NE(cue_resource(Sound::kBoyCue), cue_resource(Sound::kGirlCue));
}

}  // namespace
}  // namespace velmora::desktop

/*
 * Maps the names a page uses to sounds, builds the chime as sine tones under an exponential
 * envelope, and gives the resource path of each voice cue. chime_samples places tone k at k × 0.18
 * s in one buffer that ends where the last tone ends, and shapes each tone by tone_gain of its own
 * time since onset.
 */
#include "desktop/sound_samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>

namespace velmora::desktop {

namespace {

constexpr std::array<std::pair<std::string_view, Sound>, 4> kNames = {{
    {"chime", Sound::kChime},
    {"urgent", Sound::kUrgentChime},
    {"boy", Sound::kBoyCue},
    {"girl", Sound::kGirlCue},
}};

constexpr std::array<double, 1> kChimeTones = {880};
constexpr std::array<double, 3> kUrgentTones = {740, 560, 740};
constexpr double kToneStep = 0.18;
constexpr double kToneLength = 0.16;
constexpr double kToneRise = 0.02;
constexpr double kToneFall = 0.14;
constexpr double kQuietGain = 0.0001;

// Rises exponentially from kQuietGain at t = 0 to the peak at 20 ms, falls back to kQuietGain by
// 140 ms, then holds it for the rest of the 0.16 s tone.
double tone_gain(double t) {
  const double peak = kChimePeak;
  if (t < kToneRise) return kQuietGain * std::pow(peak / kQuietGain, t / kToneRise);
  if (t < kToneFall) {
    return peak * std::pow(kQuietGain / peak, (t - kToneRise) / (kToneFall - kToneRise));
  }
  return kQuietGain;
}

}  // namespace

std::optional<Sound> sound_named(std::string_view name) {
  for (const auto& [known, sound] : kNames) {
    if (known == name) return sound;
  }
  return std::nullopt;
}

std::vector<float> chime_samples(bool urgent, int rate) {
  const std::span<const double> tones = urgent ? std::span<const double>(kUrgentTones)
                                               : std::span<const double>(kChimeTones);
  // Urgent: 0.18 × 2 + 0.16 = 0.52 s, or 24960 samples at 48000; the single chime is 0.16 s, or
  // 7680 samples.
  const double seconds = kToneStep * static_cast<double>(tones.size() - 1) + kToneLength;
  const auto length = static_cast<std::size_t>(std::ceil(seconds * rate));
  std::vector<float> samples(length, 0.0F);
  const auto tone_count = static_cast<std::size_t>(std::lround(kToneLength * rate));
  for (std::size_t k = 0; k < tones.size(); ++k) {
    const auto first =
        static_cast<std::size_t>(std::lround(kToneStep * static_cast<double>(k) * rate));
    // Keeps the last tone inside the buffer should rounding push it past the end; for urgent at
    // 48000 it starts at 17280 and ends exactly at 24960.
    const std::size_t count = std::min(tone_count, length - first);
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / rate;
      // Tones are added into the buffer, but a 0.18 s step against a 0.16 s length means none
      // overlap.
      samples[first + i] +=
          static_cast<float>(tone_gain(t) * std::sin(2 * std::numbers::pi * tones[k] * t));
    }
  }
  return samples;
}

std::optional<std::string_view> cue_resource(Sound sound) {
  switch (sound) {
    case Sound::kBoyCue: return "/net/orbenic/news/pages/assets/newmessagesboy.mp3";
    case Sound::kGirlCue: return "/net/orbenic/news/pages/assets/newmessagesgirl.mp3";
    case Sound::kChime:
    case Sound::kUrgentChime: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velmora::desktop

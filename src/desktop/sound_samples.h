#pragma once

// The new-message sounds as the program plays them: which sound a page asks for, the chime's
// samples, and where the recorded voice cues are in the embedded pages.

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::desktop {

enum class Sound {
  kChime,        // one 880 Hz tone
  kUrgentChime,  // 740, 560 and 740 Hz, 0.18 s apart
  kBoyCue,       // the male voice
  kGirlCue,      // the female voice
};

// The sound a page names ("chime", "urgent", "boy", "girl"); none for any other name.
std::optional<Sound> sound_named(std::string_view name);

// The rate the chime is written at.
inline constexpr int kChimeRate = 48000;
// The chime's loudest sample, and the volume the voice cues play at.
inline constexpr float kChimePeak = 0.16F;
inline constexpr double kVoiceVolume = 0.9;

// The chime's mono samples at `rate`: each tone lasts 0.16 s, rising to its peak in 20 ms and
// falling back by 140 ms, both exponentially.
std::vector<float> chime_samples(bool urgent, int rate = kChimeRate);

// Where a voice cue lies in the embedded resource bundle; none for a chime.
std::optional<std::string_view> cue_resource(Sound sound);

}  // namespace velmora::desktop

#pragma once

// Plays the new-message sounds on a thread of its own. Starting the audio output the first time
// takes a second or more (several on a busy machine); on the web process's main thread that
// froze the page, and the toast or notification of the message waited behind it.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/sound_samples.h"

namespace velmora::desktop {

class SoundPlayer {
 public:
  // With `record_to`, each sound is written there as sound-N.wav (N from 1, the file appearing
  // whole once the sound has ended) in place of being played: machines without an audio device
  // can check what would be heard.
  explicit SoundPlayer(std::optional<std::filesystem::path> record_to = std::nullopt);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Queues `sound` and returns at once. A sound that cannot play is not heard; past a few
  // waiting or playing at once, more are dropped.
  void play(Sound sound);

 private:
  void run();

  std::optional<std::filesystem::path> record_to_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Sound> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::desktop

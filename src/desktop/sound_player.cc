#include "desktop/sound_player.h"

#include <gio/gio.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::desktop {

namespace {

// The most sounds that wait, and the most that play at once; the page plays at most one every
// 800 ms, so only a run of previews comes near it.
constexpr std::size_t kMostSounds = 4;
// A sound that has not ended by then is stopped (the longest cue lasts about two seconds).
constexpr auto kLongestSound = std::chrono::seconds(15);
// How often a playing sound is asked whether it has ended.
constexpr auto kPollEvery = std::chrono::milliseconds(50);

struct Playing {
  GstElement* pipeline = nullptr;
  std::chrono::steady_clock::time_point started;
  std::filesystem::path partial;  // recorded sounds: the file being written, and its final name
  std::filesystem::path recorded;
};

void finish(Playing& playing, bool ended) {
  gst_element_set_state(playing.pipeline, GST_STATE_NULL);
  gst_object_unref(playing.pipeline);
  playing.pipeline = nullptr;
  if (playing.partial.empty()) return;
  std::error_code error;
  if (ended) {
    std::filesystem::rename(playing.partial, playing.recorded, error);
  } else {
    std::filesystem::remove(playing.partial, error);
  }
}

// The caps-less source takes the cue's encoded bytes; decodebin finds their format.
std::string pipeline_text(Sound sound, const std::string& output) {
  if (cue_resource(sound)) {
    return "appsrc name=source ! decodebin ! audioconvert ! volume volume=" +
           std::to_string(kVoiceVolume) + " ! audioconvert ! audioresample ! " + output;
  }
  return "appsrc name=source format=time caps=audio/x-raw,format=F32LE,layout=interleaved,rate=" +
         std::to_string(kChimeRate) + ",channels=1 ! audioconvert ! audioresample ! " + output;
}

GstBuffer* sound_buffer(Sound sound) {
  if (const auto resource = cue_resource(sound)) {
    GBytes* bytes = g_resources_lookup_data(std::string(*resource).c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return nullptr;
    GstBuffer* buffer = gst_buffer_new_wrapped_bytes(bytes);
    g_bytes_unref(bytes);
    return buffer;
  }
  const std::vector<float> samples = chime_samples(sound == Sound::kUrgentChime);
  const std::size_t size = samples.size() * sizeof(float);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_fill(buffer, 0, samples.data(), size);
  GST_BUFFER_PTS(buffer) = 0;
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(samples.size(), GST_SECOND,
                                                      static_cast<guint64>(kChimeRate));
  return buffer;
}

// Builds and starts the pipeline of one sound; none when it cannot be built or refuses to start.
std::optional<Playing> start(Sound sound, const std::optional<std::filesystem::path>& record_to,
                             int number) {
  Playing playing;
  std::string output = "autoaudiosink";
  if (record_to) {
    playing.recorded = *record_to / ("sound-" + std::to_string(number) + ".wav");
    playing.partial = *record_to / ("sound-" + std::to_string(number) + ".wav.part");
    gchar* location = g_strescape(playing.partial.c_str(), nullptr);
    output = std::string("wavenc ! filesink location=\"") + location + "\"";
    g_free(location);
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(pipeline_text(sound, output).c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "[sound] %s\n", error->message);
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return std::nullopt;
  }
  playing.pipeline = pipeline;
  playing.started = std::chrono::steady_clock::now();
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  GstBuffer* buffer = sound_buffer(sound);
  if (source == nullptr || buffer == nullptr) {
    if (source != nullptr) gst_object_unref(source);
    if (buffer != nullptr) gst_buffer_unref(buffer);
    finish(playing, false);
    return std::nullopt;
  }
  gst_app_src_push_buffer(GST_APP_SRC(source), buffer);  // takes the buffer
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  gst_object_unref(source);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    finish(playing, false);
    return std::nullopt;
  }
  return playing;
}

// Whether the sound has ended (true), failed or overrun its time (false), or plays on (none).
std::optional<bool> outcome(const Playing& playing) {
  GstBus* bus = gst_element_get_bus(playing.pipeline);
  GstMessage* message =
      gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message != nullptr) {
    const bool ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    gst_message_unref(message);
    return ended;
  }
  if (std::chrono::steady_clock::now() - playing.started > kLongestSound) return false;
  return std::nullopt;
}

// Loads what every sound needs before the first one is asked for, so that it starts sooner.
void load_elements() {
  for (const char* name : {"appsrc", "decodebin", "audioconvert", "audioresample", "volume",
                           "autoaudiosink", "wavenc", "filesink"}) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
        gst_object_unref(loaded);
      }
      gst_object_unref(factory);
    }
  }
}

}  // namespace

SoundPlayer::SoundPlayer(std::optional<std::filesystem::path> record_to)
    : record_to_(std::move(record_to)), thread_([this] { run(); }) {}

SoundPlayer::~SoundPlayer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SoundPlayer::play(Sound sound) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= kMostSounds) return;
    queue_.push_back(sound);
  }
  wake_.notify_all();
}

void SoundPlayer::run() {
  GError* error = nullptr;
  const bool ready = gst_init_check(nullptr, nullptr, &error) != FALSE;
  if (!ready) {
    std::fprintf(stderr, "[sound] no sounds: %s\n", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  } else {
    load_elements();
  }
  std::vector<Playing> playing;
  int recorded = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (playing.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    } else {
      wake_.wait_for(lock, kPollEvery, [this] { return stopping_ || !queue_.empty(); });
    }
    if (stopping_) break;
    std::deque<Sound> asked;
    asked.swap(queue_);
    lock.unlock();
    for (Sound sound : asked) {
      if (!ready || playing.size() >= kMostSounds) continue;
      if (auto started = start(sound, record_to_, recorded + 1)) {
        if (record_to_) recorded += 1;
        playing.push_back(std::move(*started));
      }
    }
    std::erase_if(playing, [](Playing& p) {
      const auto ended = outcome(p);
      if (!ended) return false;
      finish(p, *ended);
      return true;
    });
    lock.lock();
  }
  lock.unlock();
  for (Playing& p : playing) finish(p, false);
}

}  // namespace velmora::desktop

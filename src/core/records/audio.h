#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json/record.h"

namespace velmora {

// The audio attachment of a message. Every field has a default, so `{}` is a valid Audio.
struct Audio {
  std::string id;
  std::string url;
  std::string name;
  std::int64_t size = 0;
  std::string mime;

  bool operator==(const Audio&) const = default;
};

// A member key to its field position 0..4, or -1.
int match_audio_field(std::string_view key);

// Reads an already parsed value; null and every malformed value are failures (nullopt), so the
// caller decides what null means.
std::optional<Audio> read_audio_value(const nlohmann::json& value);

// Reads the cache column text; any failure gives no audio.
std::optional<Audio> read_stored_audio(std::string_view text);

// Appends the compact object.
void write_audio(const Audio& audio, std::string& out);

}  // namespace velmora

template <>
struct velmora::json::RecordDef<velmora::Audio> {
  static constexpr std::array fields = {
      field<&Audio::id>("id"),     field<&Audio::url>("url"),   field<&Audio::name>("name"),
      field<&Audio::size>("size"), field<&Audio::mime>("mime"),
  };
};

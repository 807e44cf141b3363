#include "core/records/audio.h"

#include <nlohmann/json.hpp>

namespace velmora {

int match_audio_field(std::string_view key) { return json::match_field<Audio>(key); }

std::optional<Audio> read_audio_value(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  // A parsed value holds each key once; its text form goes through the one strict reader, so
  // 7.0 or a number past the signed range is refused here exactly as in a service answer.
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return json::read_document<Audio>(text);
}

std::optional<Audio> read_stored_audio(std::string_view text) {
  return json::read_document<Audio>(text);
}

void write_audio(const Audio& audio, std::string& out) { json::write_record(out, audio); }

}  // namespace velmora

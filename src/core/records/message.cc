/*
 * Binds the generic strict reader and writer to the message, channel and library records. The body
 * readers go through decode_body and decode_body_list, which replace any reader fault with the
 * fixed decode error text.
 */
#include "core/records/message.h"

#include <nlohmann/json.hpp>

#include "core/records/decode.h"

namespace velmora {

// Message::level's initialiser calls this, so every new Message starts at this level.
std::string default_message_level() { return "normal"; }

int match_message_field(std::string_view key) { return json::match_field<Message>(key); }

std::expected<std::vector<Message>, std::string> read_message_list(std::string_view body) {
  return decode_body_list<Message>(body);
}

std::optional<Message> read_message_value(const nlohmann::json& value) {
  std::string text;
  try {
    // A live event arrives already parsed, so it is printed back to text and read by the same
    // strict reader as a body. dump throws on a string that is not valid UTF-8, and that gives no
    // message.
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return json::read_document<Message>(text);
}

std::string write_message(const std::vector<Message>& list) { return json::to_json(list); }

std::expected<std::vector<Channel>, std::string> read_channel_list(std::string_view body) {
  return decode_body_list<Channel>(body);
}

std::string write_channels(const std::vector<Channel>& list) { return json::to_json(list); }

std::expected<LibraryIds, std::string> read_library_ids(std::string_view body) {
  return decode_body<LibraryIds>(body);
}

std::string write_library_ids(const LibraryIds& ids) { return json::to_json(ids); }

}  // namespace velmora

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/record.h"
#include "core/records/audio.h"

namespace velmora {

// The level a message has when the service leaves it out.
std::string default_message_level();

// One news message. Only `id` is required; the member initialisers are the defaults of a
// missing key.
struct Message {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::int64_t> channel_id;
  std::string level = default_message_level();
  std::string type;
  std::vector<std::string> images;
  std::optional<std::string> cover;
  std::optional<Audio> audio;
  bool is_recalled = false;
  std::string created_at;

  bool operator==(const Message&) const = default;
};

struct Channel {
  std::int64_t id = 0;
  std::string name;
  std::int64_t sort_order = 0;
  std::int64_t message_count = 0;

  bool operator==(const Channel&) const = default;
};

struct LibraryIds {
  std::vector<std::int64_t> saved;
  std::vector<std::int64_t> later;

  bool operator==(const LibraryIds&) const = default;
};

// A member key to its field position 0..11, or -1.
int match_message_field(std::string_view key);

// A 2xx body holding one JSON array of messages. Any fault rejects the whole body with
// "error decoding response body".
std::expected<std::vector<Message>, std::string> read_message_list(std::string_view body);

// One message from an already parsed value (a live event), by the same rules.
std::optional<Message> read_message_value(const nlohmann::json& value);

// The compact JSON array of the list.
std::string write_message(const std::vector<Message>& list);

std::expected<std::vector<Channel>, std::string> read_channel_list(std::string_view body);
std::string write_channels(const std::vector<Channel>& list);

std::expected<LibraryIds, std::string> read_library_ids(std::string_view body);
std::string write_library_ids(const LibraryIds& ids);

}  // namespace velmora

template <>
struct velmora::json::RecordDef<velmora::Message> {
  static constexpr std::array fields = {
      field<&Message::id>("id", true),
      field<&Message::title>("title"),
      field<&Message::body>("body"),
      field<&Message::link>("link"),
      field<&Message::channel_id>("channel_id"),
      field<&Message::level>("level"),
      field<&Message::type>("type"),
      field<&Message::images>("images"),
      field<&Message::cover>("cover"),
      field<&Message::audio>("audio"),
      field<&Message::is_recalled>("is_recalled"),
      field<&Message::created_at>("created_at"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::Channel> {
  static constexpr std::array fields = {
      field<&Channel::id>("id", true),
      field<&Channel::name>("name"),
      field<&Channel::sort_order>("sort_order"),
      field<&Channel::message_count>("message_count"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::LibraryIds> {
  static constexpr std::array fields = {
      field<&LibraryIds::saved>("saved"),
      field<&LibraryIds::later>("later"),
  };
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.h"

namespace velmora {

// The last toast shown; the toast page asks for it when it loads. `count` > 1: the toast stands
// for that many messages that came together, `id` and `title` being the newest's.
struct BubbleToastPayload {
  std::int64_t id = 0;
  std::string title;
  std::string channel;
  bool urgent = false;
  std::uint32_t count = 1;

  bool operator==(const BubbleToastPayload&) const = default;
};

// The tray menu's three check items, addressed by their menu ids.
struct TrayCheckItems {
  std::string bubble = "tray-bubble";
  std::string notify = "tray-notify";
  std::string sound = "tray-sound";
};

struct BubbleProfile {
  std::string name;
  std::string initial;
  std::optional<std::string> avatar_url;
  std::string server_url;

  bool operator==(const BubbleProfile&) const = default;
};

// {"id":..,"title":..,"channel":..,"urgent":..}, compact, in this order, then "count":N only
// when it is above 1.
std::string write_bubble_toast_payload(const BubbleToastPayload& payload);

}  // namespace velmora

template <>
struct velmora::json::RecordDef<velmora::BubbleToastPayload> {
  using R = velmora::BubbleToastPayload;
  static constexpr std::array fields = {
      field<&R::id>("id"),
      field<&R::title>("title"),
      field<&R::channel>("channel"),
      field<&R::urgent>("urgent"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::BubbleProfile> {
  using R = velmora::BubbleProfile;
  static constexpr std::array fields = {
      field<&R::name>("name"),
      field<&R::initial>("initial"),
      field<&R::avatar_url>("avatar_url"),
      field<&R::server_url>("server_url"),
  };
};

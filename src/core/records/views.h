/*
 * Declares the two records the pages receive, the session view and the preferences, together with
 * the RecordDefs that name their JSON keys. It also declares the functions that derive these
 * records from Settings and write them. SessionView also nests inside WxStatusView in account.h.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.h"

namespace velmora {

struct Settings;

// What the pages know of the session; it never holds the token.
struct SessionView {
  std::string server_url;
  // Derived rather than stored: session_view sets it from whether the settings token is non-empty.
  bool logged_in = false;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string role;

  bool operator==(const SessionView&) const = default;
};

// The display preferences the pages apply, always normalised on the way out.
struct Preferences {
  std::string theme;
  std::string sound_choice;
  // Copied from Settings without normalising, unlike theme, sound_choice and custom_color.
  std::vector<std::int64_t> channel_order;
  std::string custom_color;
  bool bubble_enabled = false;

  bool operator==(const Preferences&) const = default;
};

SessionView session_view(const Settings& settings);
Preferences preferences_of(const Settings& settings);

std::string write_session_view(const SessionView& view);
std::string write_preferences(const Preferences& prefs);

}  // namespace velmora

template <>
struct velmora::json::RecordDef<velmora::SessionView> {
  static constexpr std::array fields = {
      field<&SessionView::server_url>("server_url"),
      field<&SessionView::logged_in>("logged_in"),
      field<&SessionView::username>("username"),
      field<&SessionView::display_name>("display_name"),
      field<&SessionView::avatar_url>("avatar_url"),
      field<&SessionView::role>("role"),
  };
};

template <>
struct velmora::json::RecordDef<velmora::Preferences> {
  // The keys spell the member names, and each key's place in this list is its field position.
  static constexpr std::array fields = {
      field<&Preferences::theme>("theme"),
      field<&Preferences::sound_choice>("sound_choice"),
      field<&Preferences::channel_order>("channel_order"),
      field<&Preferences::custom_color>("custom_color"),
      field<&Preferences::bubble_enabled>("bubble_enabled"),
  };
};

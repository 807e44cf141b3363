/*
 * Builds the page-facing views from the stored Settings and writes them as compact JSON through
 * their RecordDefs. Preferences pass through the normalize functions; the session fields are
 * copied as they are.
 */
#include "core/records/views.h"

#include "core/settings/settings.h"

namespace velmora {

SessionView session_view(const Settings& s) {
  return SessionView{
      .server_url = s.server_url,
      .logged_in = !s.token.empty(),
      .username = s.username,
      .display_name = s.display_name,
      .avatar_url = s.avatar_url,
      .role = s.role,
  };
}

Preferences preferences_of(const Settings& s) {
  return Preferences{
      .theme = normalize_theme(s.theme),
      .sound_choice = normalize_sound_choice(s.sound_choice),
      .channel_order = s.channel_order,
      .custom_color = normalize_custom_color(s.custom_color),
      .bubble_enabled = s.bubble_enabled,
  };
}

std::string write_session_view(const SessionView& view) { return json::to_json(view); }
std::string write_preferences(const Preferences& prefs) { return json::to_json(prefs); }

}  // namespace velmora

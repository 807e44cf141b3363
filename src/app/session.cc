#include "app/session.h"

#include <utility>

#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/settings_store.h"

namespace velmora {

std::expected<AuthPair, std::string> require_auth(AppState& state) {
  auto settings = state.settings.lock();
  if (settings->token.empty()) return std::unexpected(std::string(kNotSignedInText));
  return AuthPair{settings->server_url, settings->token, settings->username};
}

std::string current_server_url(AppState& state) { return state.settings.lock()->server_url; }

std::expected<void, std::string> apply_profile(AppState& state, const UserProfile& profile) {
  auto saved = update_settings(state, [&](Settings& s) {
    s.display_name = profile.display_name;
    s.avatar_url = profile.avatar_url;
    s.role = profile.role;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

void abort_session_requests(AppState& state, const std::optional<std::string>& keep_user) {
  std::vector<std::shared_ptr<AbortState>> aborts;
  {
    auto requests = state.service_requests.lock();
    for (const auto& request : *requests) {
      if (request.username != keep_user) aborts.push_back(request.abort);
    }
  }
  // Outside the lock: an abort wakes the request's transfer through its callback.
  for (const auto& abort : aborts) abort->abort();
}

std::expected<SessionView, std::string> commit_sign_in(AppState& state, const SignIn& sign_in) {
  abort_stream_task(state);

  // A cache that cannot be opened never fails the sign-in: the session runs without one and the
  // page hears why (open_session_cache).
  SessionCache opened = open_session_cache(state.data_dir, sign_in.username);
  // Writes that waited when this user's cache last closed go in before anything newer.
  if (opened.db) restore_parked_writes(state, *opened.db);
  const MessageDb* const mine = opened.db.get();
  std::unique_ptr<MessageDb> previous;
  {
    auto db = state.db.lock();
    previous = std::move(*db);
    if (previous && opened.db) take_over_waiting_writes(*opened.db, *previous);
    *db = std::move(opened.db);
  }

  // Settings changed by other commands meanwhile are kept: only the session fields change, and
  // the record in memory only once the file holds it.
  auto saved = update_settings(
      state,
      [&](Settings& next) {
        if (sign_in.server_url) next.server_url = *sign_in.server_url;
        next.token = sign_in.token;
        next.username = sign_in.username;
        next.display_name = sign_in.display_name;
        next.avatar_url = sign_in.avatar_url;
        next.role = sign_in.role;
      },
      SettingsCommit::kAfterWrite);
  if (!saved) {
    // The old session goes on: its cache comes back (unless another command replaced the slot
    // meanwhile), and what is known to be wrong with that cache is still said.
    {
      auto db = state.db.lock();
      if (db->get() == mine) {
        std::swap(*db, previous);
        if (*db && previous) take_over_waiting_writes(**db, *previous);
      }
    }
    close_message_db(state, std::move(previous));
    return std::unexpected(std::move(saved.error()));
  }
  // What still waits in the old cache comes back with that user's next sign-in.
  close_message_db(state, std::move(previous));
  // Failures recorded so far were the old file's.
  *state.cache_health.lock() = std::move(opened.health);
  const SessionView view = session_view(*saved);
  // The old session's requests still in flight end now with the abort answer, unless they are
  // the same user's (their answers still belong in this cache).
  abort_session_requests(state, sign_in.username);
  // A start that read the previous session before it was replaced may have stored a task
  // meanwhile; it must not run on with the old token.
  abort_stream_task(state);
  return view;
}

std::expected<SessionView, std::string> apply_login(AppState& state, const TokenPayload& payload) {
  if (payload.access_token.empty()) return std::unexpected(std::string(kMissingTokenText));
  return commit_sign_in(state, SignIn{
                                   .server_url = std::nullopt,
                                   .token = payload.access_token,
                                   .username = payload.username,
                                   .display_name = payload.display_name,
                                   .avatar_url = payload.avatar_url,
                                   .role = payload.role,
                               });
}

Preferences preferences_snapshot(AppState& state) {
  auto settings = state.settings.lock();
  return preferences_of(*settings);
}

}  // namespace velmora

#include "app/setup.h"

#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/main_window.h"
#include "app/paths.h"
#include "app/presence/tray.h"

namespace velmora {

std::expected<void, std::string> setup_app(App& app) {
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  if (auto made = create_private_dirs(*config); !made) return std::unexpected(made.error());
  // Folders and a settings.json made by an older version, or by hand, may be open to others;
  // they hold the token.
  restrict_to_owner(*config, 0700);
  const std::filesystem::path settings_path = *config / "settings.json";
  restrict_to_owner(settings_path, 0600);
  // A save cut short by a crash leaves its temporary file, token and all.
  (void)remove_stale_settings_temps(settings_path);
  LoadedSettings loaded = read_settings_file(settings_path);
  Settings& settings = loaded.settings;

  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  if (auto made = create_private_dirs(*data); !made) return std::unexpected(made.error());
  restrict_to_owner(*data, 0700);

  // The cache opens only for a stored sign-in; a failure leaves the program without one, to be
  // told to the page once it listens. Its retention purge waits for the task started below (or
  // the first use of the cache, whichever comes first), so start-up does not grow with the cache.
  SessionCache cache;
  if (!settings.token.empty()) {
    cache = open_session_cache(*data, settings.username);
    if (cache.db && settings.cache_retention_days > 0) {
      cache.db->schedule_purge(settings.cache_retention_days);
    }
  }
  const bool purge_due = cache.db != nullptr;

  auto http = std::make_shared<HttpClient>(HttpClientOptions{});
  auto state = std::make_unique<AppState>(settings_path, *data, std::move(http),
                                          std::move(settings), std::move(cache.db));
  state->settings_damaged.store(loaded.state == SettingsFileState::kDamaged);
  *state->cache_health.lock() = std::move(cache.health);
  app.manage(std::move(state));
  if (purge_due) {
    app.runtime().spawn([&app](TaskContext&) { run_scheduled_purge(*app.state()); },
                        TaskLane::kLocal);
  }

  // The tray reads the stored bubble setting, so it comes after the state.
  build_tray(app);
  register_main_window_events(app);
  app.shell().set_menu_handler([&app](const std::string& id) { on_bubble_menu_event(app, id); });
  start_splash_timer(app);
  return {};
}

void start_splash_timer(App& app) {
  app.runtime().spawn_after(app.splash_timeout, [&app](TaskContext&) {
    if (app.shell().has_window("splash")) reveal_main_window(app);
  });
}

}  // namespace velmora

#include "app/setup.h"

#include "app/feed/message_db.h"
#include "app/main_window.h"
#include "app/paths.h"
#include "app/presence/tray.h"

namespace velmora {

std::expected<void, std::string> setup_app(App& app) {
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  if (auto made = create_private_dirs(*config); !made) return std::unexpected(made.error());
  const std::filesystem::path settings_path = *config / "settings.json";
  Settings settings = load_settings(settings_path);

  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  if (auto made = create_private_dirs(*data); !made) return std::unexpected(made.error());

  // The cache opens only for a stored sign-in; a failure leaves the program without one.
  std::unique_ptr<MessageDb> db;
  if (!settings.token.empty()) {
    if (auto opened = open_message_db(*data, settings.username)) {
      (void)purge_expired_messages(**opened, settings.cache_retention_days);
      db = std::move(*opened);
    }
  }

  auto http = std::make_shared<HttpClient>(HttpClientOptions{});
  app.manage(std::make_unique<AppState>(settings_path, *data, std::move(http),
                                        std::move(settings), std::move(db)));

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

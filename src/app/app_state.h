#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/feed/cache_health.h"
#include "app/feed/message_db.h"
#include "app/guarded.h"
#include "app/presence/presence_records.h"
#include "core/http/http_client.h"
#include "core/runtime/task_runtime.h"
#include "core/settings/settings.h"

namespace velmora {

// A signed-in service request in flight and the user it was sent for, so that sign-out and a
// sign-in as someone else can abort the requests of the session they end.
struct InFlightRequest {
  std::uint64_t id = 0;
  std::string username;
  std::shared_ptr<AbortState> abort;
};

// The one piece of state that every native part shares. Each field that changes after set-up
// is behind its own lock or is a single atomic value; no code holds two of the locks at once.
struct AppState {
  AppState(std::filesystem::path settings_path, std::filesystem::path data_dir,
           std::shared_ptr<HttpClient> http, Settings settings, std::unique_ptr<MessageDb> db);
  ~AppState();

  const std::filesystem::path settings_path;
  const std::filesystem::path data_dir;
  const std::shared_ptr<HttpClient> http;
  Guarded<Settings> settings;
  // Held around every change and write of settings.json (see settings_store.h); a plain mutex,
  // taken before the settings lock and never while any state lock is held.
  std::mutex settings_file_mutex;
  // settings.json did not load at start-up and has not been kept aside yet.
  std::atomic<bool> settings_damaged{false};
  // Service requests in flight that carry a session's token (see service.h).
  Guarded<std::vector<InFlightRequest>> service_requests;
  std::atomic<std::uint64_t> next_request_id{1};
  Guarded<std::unique_ptr<MessageDb>> db;
  // Writes that waited for another process's lock when their cache closed (message_db.h).
  Guarded<ParkedWrites> parked_writes;
  // Failures of the cache in `db` (or of opening it), told to the main page once (cache_health.h).
  Guarded<CacheHealth> cache_health;
  Guarded<std::optional<TaskHandle>> stream_task;
  std::atomic<std::uint64_t> toast_seq{0};
  Guarded<std::optional<BubbleToastPayload>> toast_payload;
  Guarded<std::optional<TrayCheckItems>> tray_items;
  std::atomic<std::uint32_t> badge_count{0};
  std::atomic<bool> minimize_notice_shown{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> main_focused{false};
};

// Takes the live-stream handle out of its slot and aborts that task, without waiting for it.
void abort_stream_task(AppState& state);

}  // namespace velmora

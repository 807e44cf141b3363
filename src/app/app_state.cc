/*
 * Builds the shared AppState from its moved-in parts, and provides the fatal exit and the
 * live-stream abort.
 */
#include "app/app_state.h"

#include <cstdio>
#include <cstdlib>

#include "app/feed/message_db.h"

namespace velmora {

void fatal(std::string_view what) {
  std::fprintf(stderr, "[fatal] %.*s\n", static_cast<int>(what.size()), what.data());
  // Flushed by hand because std::terminate ends the process without the usual flushing of streams
  // at exit.
  std::fflush(stderr);
  std::terminate();
}

AppState::AppState(std::filesystem::path settings_path_in, std::filesystem::path data_dir_in,
                   std::shared_ptr<HttpClient> http_in, Settings settings_in,
                   std::unique_ptr<MessageDb> db_in)
    : settings_path(std::move(settings_path_in)),
      data_dir(std::move(data_dir_in)),
      http(std::move(http_in)),
      settings(std::move(settings_in)),
      db(std::move(db_in)) {}

AppState::~AppState() = default;

void abort_stream_task(AppState& state) {
  auto slot = state.stream_task.lock();
  if (*slot) {
    (*slot)->abort();
    // The slot is emptied while its lock is held, so a second call finds it empty and aborts
    // nothing twice.
    slot->reset();
  }
}

}  // namespace velmora

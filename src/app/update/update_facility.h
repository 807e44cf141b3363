#pragma once

// The updater as the pages drive it, through three shell facilities:
//   "plugin:updater|check" {timeout (ms)}  -> null, or {rid, version, currentVersion, date, body,
//                                             rawJson}; the release stays under `rid`
//   "plugin:updater|download_and_install" {rid}
//                                          -> null once the new version is installed, after
//                                             which the program restarts into it; on the way
//                                             "updater:progress" events {rid, event, data} go to
//                                             the calling window: "Started" {contentLength?},
//                                             "Progress" {chunkLength}, "Finished" {}
//   "plugin:updater|release" {rid}         -> null; forgets the release

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.h"
#include "app/update/updater.h"

namespace velmora {

inline constexpr std::string_view kUpdaterCheck = "plugin:updater|check";
inline constexpr std::string_view kUpdaterDownloadAndInstall =
    "plugin:updater|download_and_install";
inline constexpr std::string_view kUpdaterRelease = "plugin:updater|release";
inline constexpr std::string_view kUpdaterProgressEvent = "updater:progress";

class UpdateService {
 public:
  struct Options {
    Updater::Options updater;
    // Arranges for the installed program to start once this one has ended; answers an error
    // text when it cannot. The service then answers the page and asks the shell to exit.
    std::function<std::expected<void, std::string>(const std::filesystem::path& program)> relaunch;
    // "Progress" events are gathered and sent at most this often.
    std::chrono::milliseconds progress_interval{100};
    // After the answer, the program stays this long before it ends, so that the page can show
    // "download done, starting the install" instead of vanishing mid-download.
    std::chrono::milliseconds exit_hold{1200};
  };

  UpdateService(App& app, Options options);

  // The options for this program: the given settings, its version, the user's installation,
  // /proc/self/exe and the real relaunch.
  static Options for_app(UpdaterSettings settings);

  // Runs one facility call; network work goes to a task and answers when it ends.
  void handle(std::string_view name, std::string_view args_json, std::string_view window,
              Responder respond);

 private:
  void check(const Args& args, Responder respond);
  void download_and_install(const Args& args, std::string window, Responder respond);
  void release(const Args& args, Responder respond);

  App& app_;
  Options options_;
  Updater updater_;
  std::once_flag tidied_;
  std::atomic<bool> installing_{false};
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, FoundRelease> releases_;
};

// Routes a page's updater facility call to the application's update service.
void handle_updater_call(App& app, std::string_view name, std::string_view args_json,
                         std::string_view window, Responder respond);

}  // namespace velmora

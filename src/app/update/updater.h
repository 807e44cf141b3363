#pragma once

// The application updater: reads the release manifest, compares versions, downloads the
// release artefact, verifies its minisign signature and installs it for the user. No GUI: the
// pages reach it through the shell's updater facilities (update_facility.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/update/install.h"
#include "app/update/manifest.h"
#include "app/update/update_settings.h"

namespace velmora {

class AbortState;

// Whether the updater may fetch `url`: https, or http to a loopback address (tests).
bool is_allowed_update_url(std::string_view url);

// A release newer than the running program, as a check found it.
struct FoundRelease {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string raw_json;  // the whole manifest
  ReleaseEntry entry;
};

struct DownloadEvent {
  enum class Kind { kStarted, kProgress, kFinished };
  Kind kind = Kind::kStarted;
  std::optional<std::uint64_t> content_length;  // kStarted, when the server announced it
  std::uint64_t chunk_length = 0;               // kProgress
};

class Updater {
 public:
  struct Options {
    UpdaterSettings settings;
    std::string current_version;
    InstallLayout layout;
    // The running program; an update installs only over a per-user installation.
    std::filesystem::path running_program;
    // A release artefact is far smaller; a larger answer is refused rather than fill the disk.
    std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
    // What a verified release may unpack to. The release tarball unpacks to two to three times
    // its size; ten times leaves room for a release that compresses better, while a bomb is
    // stopped after writing that much rather than when the disk is full. The caps hold
    // whatever the ratio.
    std::uint64_t unpack_ratio = 10;
    // A release of a few small files still needs room for its folders, each counted at the
    // size of a disk block.
    std::uint64_t min_unpacked_bytes = std::uint64_t{1} << 20;
    std::uint64_t max_unpacked_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_unpacked_member_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_unpacked_members = 10000;
    std::chrono::seconds stall_timeout{30};
    // The whole download ends by a deadline: `download_time_floor` and the time its size takes
    // at `min_download_rate` bytes a second (the size the server announced, else the largest
    // allowed). A server that sends a few bytes now and then, never stalling for long, cannot
    // keep the install (and the update dialog) waiting for ever.
    std::chrono::milliseconds download_time_floor{60'000};
    std::uint64_t min_download_rate = 16 * 1024;
  };

  explicit Updater(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }

  // Reads the manifest (the whole request within `timeout`). None when its version is not newer
  // than the running one; an error text when the manifest cannot be had or is invalid.
  std::expected<std::optional<FoundRelease>, std::string> check(std::chrono::milliseconds timeout,
                                                                const AbortState* abort = nullptr);

  // Downloads the release into a private file (0600, removed afterwards whatever happens),
  // verifies it, and only then unpacks and installs it. Answers the program to start.
  std::expected<std::filesystem::path, std::string> download_and_install(
      const FoundRelease& release, const std::function<void(const DownloadEvent&)>& on_event,
      AbortState* abort = nullptr);

  // Removes what interrupted installs left behind and versions no longer in use; does nothing
  // when another process is installing.
  void tidy();

 private:
  Options options_;
};

}  // namespace velmora

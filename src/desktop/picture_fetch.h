#pragma once

// Pictures as the pages ask for them: app://localhost/picture?src=ADDRESS for a message's
// pictures, /avatar?src= for the account's avatar and /qr-code?src= for a sign-in or binding QR
// code, each kind with bounds of its own. The program fetches each one itself (http, https or a
// data: address, bounded in size, time and transfer rate, through the same HTTP client, proxy and
// certificate rules as the rest of its requests), reads its size from the file's header
// (check_picture), draws an SVG into a still raster in a bounded process (draw_svg) and hands the
// web view only what passes, so no page ever decodes a picture over the limits or runs an SVG.
//
// The route never starves: fetches of one host take a few workers at most, SVG drawings take
// turns between hosts, one address is fetched once however many ask for it at the same time, a
// fetch that nobody waits for any more ends and gives its memory back, the files in flight are
// bounded in total, and pictures are kept as their servers allow (picture_cache.h). Free of GTK
// and WebKit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http_client.h"
#include "core/runtime/task_runtime.h"
#include "desktop/picture_check.h"

namespace velmora::desktop {

// What a picture is shown as; each kind has its route and its bounds.
enum class PictureKind { kMessage, kAvatar, kQrCode };

// The route of each kind under the app origin; the picture's address is its `src`.
inline constexpr std::string_view kPicturePath = "/picture";
inline constexpr std::string_view kAvatarPath = "/avatar";
inline constexpr std::string_view kQrCodePath = "/qr-code";

struct PictureQuery {
  std::string source;  // the picture's own address
  PictureKind kind = PictureKind::kMessage;
  double scale = 1;  // device pixels per CSS pixel of the page that shows it
};

// The picture an app:// address asks for; none for any other address (another path or host, or
// no `src`).
std::optional<PictureQuery> picture_query(std::string_view uri);

struct PictureAnswer {
  std::string bytes;
  std::string_view mime;  // what check_picture found (an SVG is served drawn), never the server's
  // Cache-Control, Expires, ETag and Last-Modified as the picture's server sent them.
  HttpHeaders cache_headers;
};

// The picture, or why it is not shown.
using PictureResult = std::expected<PictureAnswer, std::string>;

// Bounds of one kind of picture: the file, and how wide its SVG is drawn at most (in CSS pixels).
struct PictureBounds {
  PictureLimits limits;
  double svg_width = 680;
};

class PictureFetcher {
 public:
  struct Options {
    // Message pictures: covers, the gallery and pictures in a body, shown at most as wide as the
    // reader's column.
    PictureBounds message{};
    // The account's avatar, shown small: its upload is bounded to 4 MB.
    PictureBounds avatar{{.max_bytes = std::uint64_t{4} << 20, .max_pixels = 16'000'000}, 192};
    // A QR code: a few hundred modules.
    PictureBounds qr_code{{.max_bytes = std::uint64_t{1} << 20, .max_pixels = 4'000'000}, 240};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    // A transfer that brings less than `min_rate` bytes a second, over `rate_window` (the wait
    // for the answer included), ends: a host that drips its pictures holds no worker for long.
    std::chrono::seconds rate_window{8};
    long min_rate = 1024;
    // Fetches at once, and of those at most `per_host` from one host; more wait their turn while
    // other hosts' pass them.
    std::size_t workers = 8;
    std::size_t per_host = 4;
    // The SVG drawing program (svg_picture.h); none: SVG pictures are refused. At most
    // `svg_at_once` drawings run at the same time, taking turns between hosts.
    std::optional<std::filesystem::path> svg_program;
    std::size_t svg_at_once = 2;
    // The files of all fetches under way (received, or waiting to be drawn) hold at most this
    // many bytes together, plus one file; a fetch past it waits for others to end, and fails
    // when that takes longer than `total_timeout`.
    std::size_t flight_bytes = std::size_t{48} << 20;
    std::chrono::milliseconds svg_time_limit{5'000};
    // Fetched pictures kept in memory (picture_cache.h).
    std::size_t cache_bytes = std::size_t{64} << 20;
  };

  // One caller's wait for a picture; see `cancel`.
  class Ticket {
   public:
    Ticket() = default;
    // The caller no longer wants the picture: its `done` is not called, and the fetch ends when
    // nobody else waits for it. Safe after the picture came, and after the fetcher is gone.
    void cancel() const;

   private:
    friend class PictureFetcher;
    struct Shared;
    Ticket(std::weak_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::weak_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  explicit PictureFetcher(Options options);
  // Ends running fetches (their callers get the failure) and waits for the workers; callers of
  // fetches that had not started are never answered.
  ~PictureFetcher();
  PictureFetcher(const PictureFetcher&) = delete;
  PictureFetcher& operator=(const PictureFetcher&) = delete;

  // The picture `query` asks for: a fresh one kept in the cache at once on the calling thread;
  // else on a worker, from the fetch of the same picture already under way or from a new one
  // (a stale kept picture is asked for with its validators). `done` runs once, unless cancelled.
  Ticket fetch(PictureQuery query, std::function<void(PictureResult)> done);

  // Fetches, checks and draws the picture on the calling thread, past the cache and the workers.
  PictureResult load(const PictureQuery& query, const AbortState* abort = nullptr);

  // The bytes the files in flight hold now, and the most they held at once.
  std::size_t bytes_in_flight() const;
  std::size_t peak_bytes_in_flight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::desktop

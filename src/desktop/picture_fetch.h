#pragma once

// Message pictures as the pages ask for them: app://localhost/picture?src=ADDRESS. The program
// fetches each one itself (http, https or a data: address, bounded in size and time, through
// the same HTTP client, proxy and certificate rules as the rest of its requests), reads its size
// from the file's header (check_picture) and hands the web view only what passes, so no page
// ever decodes a picture over the limits. Free of GTK and WebKit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http_client.h"
#include "core/runtime/task_runtime.h"
#include "desktop/picture_check.h"

namespace velmora::desktop {

// The path of the picture route under the app origin; the picture's address is its `src`.
inline constexpr std::string_view kPicturePath = "/picture";

// The picture address an app:// address asks for; none for any other address (another path or
// host, or no `src`).
std::optional<std::string> picture_source(std::string_view uri);

struct PictureAnswer {
  std::string bytes;
  std::string_view mime;  // what check_picture found, never what the server claimed
  // Cache-Control, Expires, ETag and Last-Modified as the picture's server sent them, so that
  // the web view keeps the picture as long as it would have kept it from that server.
  HttpHeaders cache_headers;
};

// The picture, or why it is not shown.
using PictureResult = std::expected<PictureAnswer, std::string>;

class PictureFetcher {
 public:
  struct Options {
    PictureLimits limits;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    std::chrono::seconds stall_timeout{15};
    // Fetches at once; more wait their turn.
    std::size_t workers = 6;
  };

  explicit PictureFetcher(Options options);
  // Ends running fetches and waits for the workers; fetches still queued are never answered.
  ~PictureFetcher();
  PictureFetcher(const PictureFetcher&) = delete;
  PictureFetcher& operator=(const PictureFetcher&) = delete;

  // Fetches and checks the picture at `source` on a worker, which then runs `done`.
  void fetch(std::string source, std::function<void(PictureResult)> done);

  // The same on the calling thread.
  PictureResult load(std::string_view source, const AbortState* abort = nullptr);

 private:
  PictureResult load_data(std::string_view source) const;
  PictureResult load_web(std::string_view source, const AbortState* abort);

  Options options_;
  HttpClient client_;
  TaskRuntime runtime_;  // last: its workers stop before the members they use go
};

}  // namespace velmora::desktop

#include "desktop/picture_fetch.h"

#include <glib.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/text/ascii.h"
#include "desktop/page_policy.h"
#include "desktop/picture_cache.h"
#include "desktop/picture_turns.h"
#include "desktop/svg_picture.h"

namespace velmora::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// What a browser asks an image server for.
constexpr const char* kAccept =
    "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5";

constexpr std::array<std::string_view, 4> kCacheHeaders = {"cache-control", "expires", "etag",
                                                           "last-modified"};

// A data: address never changes: what it gave is kept as long as there is room.
constexpr std::chrono::seconds kDataLifetime{365L * 86'400};

// Keys longer than this (data: addresses) are kept by their digest.
constexpr std::size_t kLongKey = 512;

using text::ascii_lower;
constexpr auto iequals = text::equals_ignoring_ascii_case;

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// The host (and port) of an absolute http or https address, in ASCII without white space or
// controls (the pages hand over the address as the browser's URL parser wrote it); none for
// anything else.
std::optional<std::string> web_host(std::string_view address) {
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return std::nullopt;
  }
  const std::string text(address);
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!(iequals(scheme, "http") || iequals(scheme, "https")) || host == nullptr || *host == '\0') {
    return std::nullopt;
  }
  std::string out;
  for (const char* c = host; *c != '\0'; ++c) out += ascii_lower(*c);
  return out + ":" + std::to_string(g_uri_get_port(uri.get()));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-escapes decoded as browsers decode a data: address: a "%" without two hex digits
// stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string base64_decoded(std::string_view text) {
  std::string out((text.size() / 4 + 1) * 3, '\0');
  gint state = 0;
  guint save = 0;
  const gsize written = g_base64_decode_step(text.data(), text.size(),
                                             reinterpret_cast<guchar*>(out.data()), &state, &save);
  out.resize(written);
  return out;
}

// Pictures of more pixels than this, wider than they are shown, are scaled down before the web
// view gets them: ten such covers decoded at full size would take gigabytes.
constexpr std::uint64_t kScaleAbovePixels = 4'000'000;

// The decoders the drawing program scales with, by the name it takes; none for a format it
// does not scale (WebP and AVIF are shown as they come).
std::optional<std::string_view> scaled_format_name(PictureFormat format) {
  switch (format) {
    case PictureFormat::kPng: return "png";
    case PictureFormat::kJpeg: return "jpeg";
    case PictureFormat::kGif: return "gif";
    case PictureFormat::kBmp: return "bmp";
    case PictureFormat::kIco: return "ico";
    default: return std::nullopt;
  }
}

std::string too_large_text(std::uint64_t limit) {
  return "the picture is larger than " + std::to_string(limit) + " bytes";
}

std::string digest(std::string_view text) {
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                           reinterpret_cast<const guchar*>(text.data()),
                                           text.size());
  std::string out(sum);
  g_free(sum);
  return out;
}

// Where the picture of `query` is kept: its kind and scale (an SVG is drawn for both) and its
// address.
std::string cache_key(const PictureQuery& query) {
  char scale[32];
  std::snprintf(scale, sizeof scale, "%.3f", query.scale);
  std::string key = std::to_string(static_cast<int>(query.kind)) + " " + scale + " ";
  if (query.source.size() > kLongKey) return key + "#" + digest(query.source);
  return key + query.source;
}

std::optional<PictureKind> kind_of_path(std::string_view path) {
  if (path == kPicturePath) return PictureKind::kMessage;
  if (path == kAvatarPath) return PictureKind::kAvatar;
  if (path == kQrCodePath) return PictureKind::kQrCode;
  return std::nullopt;
}

// The file as it came, before it is checked.
struct Raw {
  std::string bytes;
  std::string declared;  // the type the server or the data: address gave
  HttpHeaders headers;   // every header of the answer; none for data:
};
// The server's answer to a request with validators: the kept picture is still the one.
struct NotModified {
  HttpHeaders headers;
};
using Fetched = std::expected<std::variant<Raw, NotModified>, std::string>;

// What asking again for a kept picture sends.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

HttpHeaders kept_headers(const HttpHeaders& headers) {
  HttpHeaders out;
  for (const auto& [name, value] : headers) {
    for (const std::string_view kept : kCacheHeaders) {
      if (iequals(name, kept)) out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace

// The callers waiting for pictures, shared with their tickets.
struct PictureFetcher::Ticket::Shared {
  struct Waiter {
    std::uint64_t id = 0;
    std::function<void(PictureResult)> done;
  };
  // One fetch under way and everyone waiting for it.
  struct Flight {
    std::uint64_t number = 0;
    std::vector<Waiter> waiters;
    TaskHandle task;
  };

  std::mutex mutex;
  std::unordered_map<std::string, Flight> flights;         // by cache key
  std::unordered_map<std::uint64_t, std::string> waiting;  // ticket id -> cache key
  std::uint64_t next_id = 1;

  // The waiters of flight `number` for `key`, which ends; none when they all went.
  std::vector<Waiter> take(const std::string& key, std::uint64_t number) {
    std::lock_guard lock(mutex);
    const auto it = flights.find(key);
    if (it == flights.end() || it->second.number != number) return {};
    std::vector<Waiter> out = std::move(it->second.waiters);
    flights.erase(it);
    for (const Waiter& w : out) waiting.erase(w.id);
    return out;
  }

  void cancel(std::uint64_t id) {
    TaskHandle unwanted;
    {
      std::lock_guard lock(mutex);
      const auto key = waiting.find(id);
      if (key == waiting.end()) return;
      const auto flight = flights.find(key->second);
      waiting.erase(key);
      if (flight == flights.end()) return;
      auto& waiters = flight->second.waiters;
      std::erase_if(waiters, [id](const Waiter& w) { return w.id == id; });
      if (!waiters.empty()) return;
      unwanted = flight->second.task;
      flights.erase(flight);
    }
    // Outside the lock: an abort runs the task's wake callbacks.
    unwanted.abort();
  }
};

void PictureFetcher::Ticket::cancel() const {
  if (const auto shared = shared_.lock()) shared->cancel(id_);
}

struct PictureFetcher::Impl {
  explicit Impl(Options given)
      : options(std::move(given)),
        client(HttpClientOptions{.connect_timeout = this->options.connect_timeout,
                                 .total_timeout = this->options.total_timeout,
                                 .tcp_keepalive = false,
                                 .https_only = false,
                                 .follow_redirects = true,
                                 .stall_timeout = this->options.rate_window,
                                 .stall_rate = this->options.min_rate}),
        drawings(this->options.svg_at_once),
        flight_bytes(this->options.flight_bytes),
        cache(this->options.cache_bytes),
        waiting(std::make_shared<Ticket::Shared>()),
        runtime(this->options.workers, 1, this->options.per_host) {}

  const PictureBounds& bounds(PictureKind kind) const {
    switch (kind) {
      case PictureKind::kAvatar: return options.avatar;
      case PictureKind::kQrCode: return options.qr_code;
      case PictureKind::kMessage: break;
    }
    return options.message;
  }

  // `share` holds the bytes of the file while it is in flight.
  Fetched fetch_raw(const PictureQuery& query, const Validators& validators,
                    FlightBytes::Share& share, const AbortState* abort);
  Fetched fetch_data(const PictureQuery& query) const;
  Fetched fetch_web(const PictureQuery& query, const Validators& validators,
                    FlightBytes::Share& share, const AbortState* abort);
  // The fetched file checked, an SVG drawn in its host's turn: what the page gets, or why not.
  PictureResult finish(const PictureQuery& query, const std::string& host, Raw raw,
                       const AbortState* abort);
  // One flight: fetches (or revalidates) `query`, keeps what may be kept and answers its waiters.
  void fly(const PictureQuery& query, const std::string& host, const std::string& key,
           std::uint64_t number, const std::optional<CachedPicture<PictureResult>>& stale,
           const AbortState* abort);

  Options options;
  HttpClient client;
  DrawingTurns drawings;
  FlightBytes flight_bytes;
  // Answers and refusals of the files themselves (over a limit, not a picture), as fresh as
  // their servers said; failed requests are not kept.
  PictureCache<PictureResult> cache;
  std::shared_ptr<Ticket::Shared> waiting;
  TaskRuntime runtime;  // last: its workers stop before the members they use go
};

Fetched PictureFetcher::Impl::fetch_raw(const PictureQuery& query, const Validators& validators,
                                        FlightBytes::Share& share, const AbortState* abort) {
  if (text::starts_with_ignoring_ascii_case(query.source, "data:")) return fetch_data(query);
  return fetch_web(query, validators, share, abort);
}

// data:[TYPE][;base64],DATA
Fetched PictureFetcher::Impl::fetch_data(const PictureQuery& query) const {
  const std::string_view source = query.source;
  const std::uint64_t limit = bounds(query.kind).limits.max_bytes;
  // Neither encoding takes more than three characters a byte: anything longer is too large.
  if (source.size() > limit * 3 + 256) return std::unexpected(too_large_text(limit));
  const auto comma = source.find(',');
  if (comma == std::string_view::npos)
    return std::unexpected(std::string("a data: address without data"));
  std::string_view header = source.substr(5, comma - 5);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  const bool base64 = header.size() >= 7 && iequals(header.substr(header.size() - 7), ";base64");
  if (base64) header.remove_suffix(7);
  std::string bytes = percent_decoded(source.substr(comma + 1));
  if (base64) bytes = base64_decoded(bytes);
  return Raw{std::move(bytes), std::string(header), {}};
}

Fetched PictureFetcher::Impl::fetch_web(const PictureQuery& query, const Validators& validators,
                                        FlightBytes::Share& share, const AbortState* abort) {
  const std::uint64_t limit = bounds(query.kind).limits.max_bytes;
  Raw raw;
  bool not_modified = false;
  std::optional<std::string> failure;
  // The file's bytes are taken from what all flights share before they are held: the announced
  // length at once, else room as it grows.
  const auto deadline = Clock::now() + options.total_timeout;
  const auto make_room = [&](std::uint64_t size) {
    if (size <= share.held()) return true;
    if (!share.take(static_cast<std::size_t>(size) - share.held(), abort, deadline)) {
      if (!(abort != nullptr && abort->aborted())) {
        failure = "too many pictures are being fetched at once";
      }
      return false;
    }
    raw.bytes.reserve(static_cast<std::size_t>(size));
    return true;
  };
  HttpRequest request;
  request.url = query.source;
  request.headers = {{"Accept", kAccept}};
  if (validators.etag) request.headers.emplace_back("If-None-Match", *validators.etag);
  if (validators.last_modified) {
    request.headers.emplace_back("If-Modified-Since", *validators.last_modified);
  }
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const HttpHeaders& headers) {
    raw.headers = headers;
    if (status == 304 && (validators.etag || validators.last_modified)) {
      not_modified = true;
      return false;
    }
    if (status < 200 || status > 299) {
      failure = "the picture's server answered HTTP " + std::to_string(status);
      return false;
    }
    for (const auto& [name, value] : headers) {
      if (iequals(name, "content-type")) raw.declared = value;
      if (iequals(name, "content-length")) {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size()) {
          if (length > limit) {
            failure = too_large_text(limit);
            return false;
          }
          if (!make_room(length)) return false;
        }
      }
    }
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    if (chunk.size() > limit - raw.bytes.size()) {
      failure = too_large_text(limit);
      return false;
    }
    const std::uint64_t size = raw.bytes.size() + chunk.size();
    // Room grows by doubling, as the string would, but never past the limit.
    const std::uint64_t room = std::max<std::uint64_t>(
        size, std::min<std::uint64_t>(limit, std::max<std::uint64_t>(share.held() * 2, 65536)));
    if (size > share.held() && !make_room(room)) return false;
    raw.bytes.append(chunk);
    return true;
  };
  auto status = client.send_streaming(request, handlers, abort);
  if (not_modified) return NotModified{std::move(raw.headers)};
  if (failure) return std::unexpected(std::move(*failure));
  if (!status) return std::unexpected(status.error().text());
  return raw;
}

PictureResult PictureFetcher::Impl::finish(const PictureQuery& query, const std::string& host,
                                           Raw raw, const AbortState* abort) {
  const PictureBounds& kind = bounds(query.kind);
  auto info = check_picture(raw.bytes, raw.declared, kind.limits);
  if (!info) return std::unexpected(std::move(info.error()));
  HttpHeaders headers = kept_headers(raw.headers);
  // A still picture far larger than it is shown is scaled down to the width it is shown at, by
  // the drawing program as SVGs are drawn: the web view decodes what it shows, not the file.
  const auto scaled_format = scaled_format_name(info->format);
  const bool scaled = scaled_format && options.svg_program &&
                      static_cast<double>(info->width) > kind.svg_width * query.scale &&
                      info->width * info->height > kScaleAbovePixels;
  if (info->format != PictureFormat::kSvg && !scaled) {
    return PictureAnswer{std::move(raw.bytes), info->mime, std::move(headers)};
  }
  // A few drawings at once: each may take a process of hundreds of megabytes for seconds.
  if (!drawings.acquire(host, abort)) {
    return std::unexpected(std::string("the picture is no longer wanted"));
  }
  const SvgRaster raster{.program = options.svg_program,
                         .box_width = kind.svg_width,
                         .scale = query.scale,
                         .max_pixels = std::min<std::uint64_t>(kind.limits.max_pixels, 4'000'000),
                         .time_limit = options.svg_time_limit};
  auto drawn = scaled ? scale_picture(raw.bytes, *scaled_format, raster, abort)
                      : draw_svg(raw.bytes, raster, abort);
  drawings.release(host);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  return PictureAnswer{std::move(*drawn), "image/svg+xml", std::move(headers)};
}

void PictureFetcher::Impl::fly(const PictureQuery& query, const std::string& host,
                               const std::string& key, std::uint64_t number,
                               const std::optional<CachedPicture<PictureResult>>& stale,
                               const AbortState* abort) {
  Validators validators;
  if (stale) {
    validators.etag = stale->freshness.etag;
    validators.last_modified = stale->freshness.last_modified;
  }
  const bool data = text::starts_with_ignoring_ascii_case(query.source, "data:");
  // What this flight holds goes back when it ends, answered, failed or no longer wanted.
  FlightBytes::Share share(flight_bytes);
  Fetched fetched = fetch_raw(query, validators, share, abort);
  PictureResult result;
  if (!fetched) {
    result = std::unexpected(std::move(fetched.error()));
  } else if (auto* same = std::get_if<NotModified>(&*fetched)) {
    cache.refresh(key, read_freshness(same->headers, std::chrono::system_clock::now()),
                  Clock::now());
    result = stale->answer;
  } else {
    Raw& raw = std::get<Raw>(*fetched);
    Freshness freshness;
    if (data) {
      freshness.lifetime = kDataLifetime;
    } else {
      freshness = read_freshness(raw.headers, std::chrono::system_clock::now());
    }
    result = finish(query, host, std::move(raw), abort);
    // What the file gave is kept, a refusal too: asking again would give the same. A drawing
    // cut short is not the file's doing.
    const bool cut = abort != nullptr && abort->aborted();
    if (!cut) {
      const std::size_t bytes = result ? result->bytes.size() : result.error().size();
      cache.store(key, result, bytes + key.size(), freshness, Clock::now());
    }
  }
  for (auto& waiter : waiting->take(key, number)) waiter.done(result);
}

PictureFetcher::PictureFetcher(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

PictureFetcher::~PictureFetcher() { impl_->runtime.shutdown(std::chrono::seconds(5)); }

PictureFetcher::Ticket PictureFetcher::fetch(PictureQuery query,
                                             std::function<void(PictureResult)> done) {
  const std::string key = cache_key(query);
  std::optional<CachedPicture<PictureResult>> kept = impl_->cache.find(key);
  if (kept && kept->fresh(Clock::now())) {
    done(std::move(kept->answer));
    return {};
  }
  const bool data = text::starts_with_ignoring_ascii_case(query.source, "data:");
  const auto host = data ? std::optional<std::string>("") : web_host(query.source);
  if (!host) {
    done(std::unexpected(std::string("only http, https and data: pictures are fetched")));
    return {};
  }
  Ticket::Shared& shared = *impl_->waiting;
  std::lock_guard lock(shared.mutex);
  const std::uint64_t id = shared.next_id++;
  shared.waiting.emplace(id, key);
  auto [flight, added] = shared.flights.try_emplace(key);
  flight->second.waiters.push_back({id, std::move(done)});
  if (added) {
    flight->second.number = id;
    // Fetches of one host wait for each other beyond `per_host`; data: addresses need no host.
    flight->second.task = impl_->runtime.spawn(
        [impl = impl_.get(), query = std::move(query), host = *host, key, number = id,
         stale = std::move(kept)](TaskContext& task) {
          impl->fly(query, host, key, number, stale, task.abort_state().get());
        },
        TaskLane::kShared, *host);
  }
  return Ticket(impl_->waiting, id);
}

PictureResult PictureFetcher::load(const PictureQuery& query, const AbortState* abort) {
  const bool data = text::starts_with_ignoring_ascii_case(query.source, "data:");
  const auto host = data ? std::optional<std::string>("") : web_host(query.source);
  if (!host) {
    return std::unexpected(std::string("only http, https and data: pictures are fetched"));
  }
  FlightBytes::Share share(impl_->flight_bytes);
  Fetched fetched = impl_->fetch_raw(query, {}, share, abort);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return impl_->finish(query, *host, std::get<Raw>(std::move(*fetched)), abort);
}

std::size_t PictureFetcher::bytes_in_flight() const { return impl_->flight_bytes.held(); }

std::size_t PictureFetcher::peak_bytes_in_flight() const { return impl_->flight_bytes.peak(); }

std::optional<PictureQuery> picture_query(std::string_view uri) {
  const std::string origin(kAppOrigin);
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const auto kind = kind_of_path(rest.substr(0, question));
  if (!kind) return std::nullopt;
  std::string_view query = rest.substr(question + 1);
  query = query.substr(0, query.find('#'));
  const std::string text(query);
  GHashTable* params = g_uri_parse_params(text.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (params == nullptr) return std::nullopt;
  std::optional<PictureQuery> out;
  if (const auto* value = static_cast<const char*>(g_hash_table_lookup(params, "src"))) {
    if (*value != '\0') out = PictureQuery{value, *kind, 1};
  }
  g_hash_table_unref(params);
  return out;
}

}  // namespace velmora::desktop

#include "desktop/picture_fetch.h"

#include <glib.h>

#include <array>
#include <charconv>
#include <memory>

#include "core/text/ascii.h"
#include "desktop/page_policy.h"

namespace velmora::desktop {

namespace {

// What a browser asks an image server for.
constexpr const char* kAccept =
    "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5";

constexpr std::array<std::string_view, 4> kCacheHeaders = {"cache-control", "expires", "etag",
                                                           "last-modified"};

using text::ascii_lower;
constexpr auto iequals = text::equals_ignoring_ascii_case;

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// An absolute http or https address with a host, in ASCII without white space or controls (the
// pages hand over the address as the browser's URL parser wrote it).
bool is_web_address(std::string_view address) {
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  const std::string text(address);
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return false;
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return (iequals(scheme, "http") || iequals(scheme, "https")) && host != nullptr && *host != '\0';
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

std::string too_large_text(std::uint64_t limit) {
  return "the picture is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

std::optional<std::string> picture_source(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + std::string(kPicturePath) + "?";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view query = uri.substr(prefix.size());
  query = query.substr(0, query.find('#'));
  const std::string text(query);
  GHashTable* params = g_uri_parse_params(text.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (params == nullptr) return std::nullopt;
  std::optional<std::string> source;
  if (const auto* value = static_cast<const char*>(g_hash_table_lookup(params, "src"))) {
    if (*value != '\0') source = value;
  }
  g_hash_table_unref(params);
  return source;
}

PictureFetcher::PictureFetcher(Options options)
    : options_(options),
      client_(HttpClientOptions{.connect_timeout = options.connect_timeout,
                                .total_timeout = options.total_timeout,
                                .tcp_keepalive = false,
                                .https_only = false,
                                .follow_redirects = true,
                                .stall_timeout = options.stall_timeout}),
      runtime_(options.workers, 1) {}

PictureFetcher::~PictureFetcher() { runtime_.shutdown(std::chrono::seconds(5)); }

void PictureFetcher::fetch(std::string source, std::function<void(PictureResult)> done) {
  runtime_.spawn([this, source = std::move(source), done = std::move(done)](TaskContext& task) {
    done(load(source, task.abort_state().get()));
  });
}

PictureResult PictureFetcher::load(std::string_view source, const AbortState* abort) {
  if (text::starts_with_ignoring_ascii_case(source, "data:")) return load_data(source);
  if (!is_web_address(source)) {
    return std::unexpected(std::string("only http, https and data: pictures are fetched"));
  }
  return load_web(source, abort);
}

// data:[TYPE][;base64],DATA
PictureResult PictureFetcher::load_data(std::string_view source) const {
  const std::uint64_t limit = options_.limits.max_bytes;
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
  auto info = check_picture(bytes, header, options_.limits);
  if (!info) return std::unexpected(std::move(info.error()));
  return PictureAnswer{std::move(bytes), info->mime, {}};
}

PictureResult PictureFetcher::load_web(std::string_view source, const AbortState* abort) {
  const std::uint64_t limit = options_.limits.max_bytes;
  HttpRequest request;
  request.url = std::string(source);
  request.headers = {{"Accept", kAccept}};
  std::string body;
  std::string declared;
  HttpHeaders cache;
  std::optional<std::string> failure;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const HttpHeaders& headers) {
    if (status < 200 || status > 299) {
      failure = "the picture's server answered HTTP " + std::to_string(status);
      return false;
    }
    for (const auto& [name, value] : headers) {
      if (iequals(name, "content-type")) declared = value;
      if (iequals(name, "content-length")) {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size() && length > limit) {
          failure = too_large_text(limit);
          return false;
        }
      }
      for (const std::string_view kept : kCacheHeaders) {
        if (iequals(name, kept)) cache.emplace_back(name, value);
      }
    }
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    if (chunk.size() > limit - body.size()) {
      failure = too_large_text(limit);
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto status = client_.send_streaming(request, handlers, abort);
  if (failure) return std::unexpected(std::move(*failure));
  if (!status) return std::unexpected(status.error().text());
  auto info = check_picture(body, declared, options_.limits);
  if (!info) return std::unexpected(std::move(info.error()));
  return PictureAnswer{std::move(body), info->mime, std::move(cache)};
}

}  // namespace velmora::desktop

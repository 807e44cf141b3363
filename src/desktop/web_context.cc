#include "desktop/web_context.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/identity.h"
#include "desktop/engine_workarounds.h"
#include "desktop/gobject_ptr.h"
#include "desktop/page_policy.h"
#include "desktop/picture_stream.h"

namespace velmora::desktop {

namespace {

// Sent with every message picture: should one ever be opened as a document (an SVG), it can run
// nothing and load nothing.
constexpr const char* kPictureSecurityPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

void finish_with(WebKitURISchemeRequest* request, GBytes* body, int status,
                 const std::string& content_type, const char* security_policy = nullptr,
                 const HttpHeaders& extra_headers = {}) {
  const auto stream = adopt_ref(g_memory_input_stream_new_from_bytes(body));
  const auto response = adopt_ref(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              security_policy != nullptr
                                  ? security_policy
                                  : std::string(kContentSecurityPolicy).c_str());
  for (const auto& [name, value] : extra_headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A refused picture ends as a failed load: the page shows it broken.
void finish_refused(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The picture's type and headers go on the answer before its stream gives its first bytes:
// WebKit reads them from the answer then.
void supply_picture(WebKitURISchemeResponse* response, GInputStream* stream, PictureResult result) {
  if (!result) return picture_stream_fail(stream, result.error());
  auto* held = new std::string(std::move(result->bytes));
  const GBytesPtr body(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      held));
  const std::string mime(result->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kPictureSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : result->cache_headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  picture_stream_supply(stream, body.get());
}

// The picture routes of one web context: the fetcher, and the pictures on their way by the
// address the page asked with, so that a page can say it no longer wants one (drop_picture).
// Used on the UI thread only.
struct PictureRoute {
  struct Waiting {
    std::uint64_t id = 0;
    const WebKitWebView* view = nullptr;  // only compared, never used
    std::shared_ptr<PictureFetcher::Ticket> ticket;
    GObjectPtr<GInputStream> stream;
  };

  explicit PictureRoute(PictureFetcher* fetcher) : pictures(fetcher) {}

  // Takes the waiting picture `id` of `address` out; none when it is no longer there.
  std::optional<Waiting> take(const std::string& address, std::uint64_t id) {
    auto [begin, end] = waiting.equal_range(address);
    for (auto it = begin; it != end; ++it) {
      if (it->second.id != id) continue;
      Waiting out = std::move(it->second);
      waiting.erase(it);
      return out;
    }
    return std::nullopt;
  }

  PictureFetcher* pictures;
  std::unordered_multimap<std::string, Waiting> waiting;
  std::uint64_t next_id = 1;
};

constexpr const char* kRouteKey = "velmora-picture-route";

// The request is answered at once with a stream that waits for the picture, fetched on the
// fetcher's workers and handed over on the UI thread. WebKit cancels the stream's read when the
// page goes or stops its loads; when only a picture goes, the page says so (drop_picture). Either
// way the fetch is given up once nobody else waits for it.
void serve_picture(WebKitURISchemeRequest* request, const std::shared_ptr<PictureRoute>& route,
                   PictureQuery query) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (route->pictures == nullptr || (method != nullptr && std::string_view(method) != "GET")) {
    return finish_refused(request, "pictures are only fetched for a page that shows them");
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view != nullptr) query.scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  const std::string address = webkit_uri_scheme_request_get_uri(request);
  const std::uint64_t id = route->next_id++;
  const std::weak_ptr<PictureRoute> weak_route = route;
  auto ticket = std::make_shared<PictureFetcher::Ticket>();
  const GObjectPtr<GInputStream> stream(picture_stream_new([weak_route, address, id] {
    const auto live = weak_route.lock();
    if (!live) return;
    if (auto waiting = live->take(address, id)) waiting->ticket->cancel();
  }));
  const auto response = adopt_ref(webkit_uri_scheme_response_new(stream.get(), -1));
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  route->waiting.emplace(address, PictureRoute::Waiting{id, view, ticket, new_ref(stream.get())});

  // Where the picture goes; let go of on the UI thread, where it is used.
  struct Target {
    std::weak_ptr<PictureRoute> route;
    std::string address;
    std::uint64_t id;
    GObjectPtr<WebKitURISchemeResponse> response;
  };
  struct Supply {
    std::shared_ptr<Target> target;
    PictureResult result;
  };
  auto target = std::make_shared<Target>(Target{weak_route, address, id, new_ref(response.get())});
  // The target moves on to the UI thread with the picture: nothing of it is let go elsewhere.
  *ticket = route->pictures->fetch(std::move(query), [target](PictureResult result) mutable {
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Supply> supply(static_cast<Supply*>(data));
          const Target& to = *supply->target;
          const auto live = to.route.lock();
          // A picture dropped meanwhile has been answered already.
          const auto waiting = live ? live->take(to.address, to.id) : std::nullopt;
          if (waiting) {
            supply_picture(to.response.get(), waiting->stream.get(), std::move(supply->result));
          }
          return G_SOURCE_REMOVE;
        },
        new Supply{std::move(target), std::move(result)});
  });
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (auto query = picture_query(uri != nullptr ? uri : "")) {
    return serve_picture(request, *static_cast<std::shared_ptr<PictureRoute>*>(data),
                         std::move(*query));
  }
  const auto resource = asset_resource_path(uri != nullptr ? uri : "");
  GBytesPtr bytes;
  if (resource) {
    bytes.reset(g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  }
  if (!bytes) {
    static constexpr char kNotFound[] = "Not Found";
    const GBytesPtr body(g_bytes_new_static(kNotFound, sizeof kNotFound - 1));
    finish_with(request, body.get(), 404, "text/plain; charset=utf-8");
    return;
  }
  finish_with(request, bytes.get(), 200, content_type_for(*resource));
}

}  // namespace

bool apply_webkit_environment_defaults() {
  // Without accelerated compositing one web process paints in software: much less memory and
  // no dependency on a working GPU driver. Users who want compositing set the variable to 0.
  // An engine workaround (engine_workarounds.h, kNoCompositing): only on the versions measured.
  if (!engine_workaround::applies(engine_workaround::kNoCompositing,
                                  {webkit_get_major_version(), webkit_get_minor_version()})) {
    return false;
  }
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", /*overwrite=*/0);
  return true;
}

WebKitWebContext* create_web_context(const WebContextOptions& options) {
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (options.data_dir) {
    const std::string data = options.data_dir->string();
    const std::string cache = options.cache_dir ? options.cache_dir->string() : data + "/cache";
    manager = adopt_ref(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    manager = adopt_ref(webkit_website_data_manager_new_ephemeral());
  }
  // The context keeps a reference of its own to the data manager.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());

  // The pages are local and never navigated back and forth: no page cache and the smallest
  // memory cache, which is what the least memory asks for.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The context owns its picture routes; what still waits for a picture holds them weakly.
  auto* route = new std::shared_ptr<PictureRoute>(std::make_shared<PictureRoute>(options.pictures));
  g_object_set_data_full(G_OBJECT(context), kRouteKey, route, [](gpointer data) {
    delete static_cast<std::shared_ptr<PictureRoute>*>(data);
  });
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         serve_app_request, route, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
  if (options.web_extensions_dir) {
    webkit_web_context_set_web_extensions_directory(context, options.web_extensions_dir->c_str());
  }
  return context;
}

void drop_picture(WebKitWebView* view, const std::string& address) {
  auto* route = static_cast<std::shared_ptr<PictureRoute>*>(
      g_object_get_data(G_OBJECT(webkit_web_view_get_context(view)), kRouteKey));
  if (route == nullptr) return;
  std::vector<PictureRoute::Waiting> dropped;
  auto [begin, end] = (*route)->waiting.equal_range(address);
  for (auto it = begin; it != end;) {
    if (it->second.view != view) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = (*route)->waiting.erase(it);
  }
  for (auto& waiting : dropped) {
    waiting.ticket->cancel();
    picture_stream_fail(waiting.stream.get(), "the picture is no longer wanted");
  }
}

WebKitSettings* create_page_settings(bool console_to_stdout) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout",
      console_to_stdout ? TRUE : FALSE, "javascript-can-open-windows-automatically", FALSE,
      // New-message sounds play without a click in the page.
      "media-playback-requires-user-gesture", FALSE, "enable-page-cache",
      FALSE,  // pages never navigate back
      "enable-html5-database", FALSE, "enable-webgl", FALSE, nullptr);
  webkit_settings_set_user_agent_with_application_details(settings, kProductName, kAppVersion);
  return settings;
}

}  // namespace velmora::desktop

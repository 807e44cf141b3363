#include "desktop/web_context.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/identity.h"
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

// The request is answered at once with a stream that waits for the picture, fetched on the
// fetcher's workers and handed over on the UI thread: when the page drops the picture before it
// came, WebKit cancels the stream's read and the fetch is given up.
void serve_picture(WebKitURISchemeRequest* request, PictureFetcher* pictures, PictureQuery query) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (pictures == nullptr || (method != nullptr && std::string_view(method) != "GET")) {
    return finish_refused(request, "pictures are only fetched for a page that shows them");
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    query.scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  }
  auto ticket = std::make_shared<PictureFetcher::Ticket>();
  const GObjectPtr<GInputStream> stream(picture_stream_new([ticket] { ticket->cancel(); }));
  const auto response = adopt_ref(webkit_uri_scheme_response_new(stream.get(), -1));
  webkit_uri_scheme_request_finish_with_response(request, response.get());

  // Where the picture goes; let go of on the UI thread, where it is used.
  struct Target {
    GObjectPtr<WebKitURISchemeResponse> response;
    GObjectPtr<GInputStream> stream;
  };
  struct Supply {
    std::shared_ptr<Target> target;
    PictureResult result;
  };
  auto target = std::make_shared<Target>(Target{new_ref(response.get()), new_ref(stream.get())});
  // The target moves on to the UI thread with the picture: nothing of it is let go elsewhere.
  *ticket = pictures->fetch(std::move(query), [target](PictureResult result) mutable {
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Supply> supply(static_cast<Supply*>(data));
          supply_picture(supply->target->response.get(), supply->target->stream.get(),
                         std::move(supply->result));
          return G_SOURCE_REMOVE;
        },
        new Supply{std::move(target), std::move(result)});
  });
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (auto query = picture_query(uri != nullptr ? uri : "")) {
    return serve_picture(request, static_cast<PictureFetcher*>(data), std::move(*query));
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

void apply_webkit_environment_defaults() {
  // Without accelerated compositing one web process paints in software: much less memory and
  // no dependency on a working GPU driver. Users who want compositing set the variable to 0.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", /*overwrite=*/0);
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
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         serve_app_request, options.pictures, nullptr);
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

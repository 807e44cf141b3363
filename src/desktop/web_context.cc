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
#include "desktop/engine_workarounds.h"
#include "desktop/gobject_ptr.h"
#include "desktop/page_policy.h"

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

void finish_picture(WebKitURISchemeRequest* request, PictureResult result) {
  if (!result) return finish_refused(request, result.error());
  auto* held = new std::string(std::move(result->bytes));
  const GBytesPtr body(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      held));
  HttpHeaders headers = std::move(result->cache_headers);
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  finish_with(request, body.get(), 200, std::string(result->mime), kPictureSecurityPolicy, headers);
}

// The picture is fetched on the fetcher's workers; the request is finished on the UI thread,
// where WebKit wants it.
void serve_picture(WebKitURISchemeRequest* request, PictureFetcher* pictures, std::string source) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (pictures == nullptr || (method != nullptr && std::string_view(method) != "GET")) {
    return finish_refused(request, "pictures are only fetched for a page that shows them");
  }
  struct Finish {
    WebKitURISchemeRequest* request;
    PictureResult result;
  };
  g_object_ref(request);
  pictures->fetch(std::move(source), [request](PictureResult result) {
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Finish> finish(static_cast<Finish*>(data));
          finish_picture(finish->request, std::move(finish->result));
          g_object_unref(finish->request);
          return G_SOURCE_REMOVE;
        },
        new Finish{request, std::move(result)});
  });
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (auto source = picture_source(uri != nullptr ? uri : "")) {
    return serve_picture(request, static_cast<PictureFetcher*>(data), std::move(*source));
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

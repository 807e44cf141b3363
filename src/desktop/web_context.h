#pragma once

// The one WebKit web context every page lives in: the app:// scheme serving the embedded pages
// and the message pictures, one persistent data store, and the page settings.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

#include "desktop/picture_fetch.h"

namespace velmora::desktop {

// Sets the WebKit environment defaults that keep memory low, before WebKit starts. A variable
// the user has set is left as it is, so the standard WebKit overrides keep working. Answers false,
// setting nothing, on an engine version they were not measured on.
bool apply_webkit_environment_defaults();

struct WebContextOptions {
  // Where local storage and the other page data persist; none gives an ephemeral store.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  bool automation = false;
  // Where the program's web process extension is; none runs the pages without it.
  std::optional<std::filesystem::path> web_extensions_dir;
  // Fetches the message pictures the pages ask for (app://localhost/picture?src=...); it must
  // outlive the context's use. None refuses them all.
  PictureFetcher* pictures = nullptr;
};

// A new context with the app:// scheme registered (secure, CORS-enabled). Transfer full.
WebKitWebContext* create_web_context(const WebContextOptions& options);

// The settings all page views share. Transfer full.
WebKitSettings* create_page_settings(bool console_to_stdout);

}  // namespace velmora::desktop

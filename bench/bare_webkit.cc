// bare_webkit: the baseline of the desktop benchmarks. The least a WebKitGTK program needs to
// show one of the program's pages: one window, one web view, the pages served from an app://
// scheme out of a folder. No bridge, no tray, no other windows.
//
//   bare_webkit PAGES_DIR PAGE WIDTH HEIGHT
//
// It reports its first frame as the program does under VELMORA_REPORT_FIRST_PAINT=1: one line
// "first-paint-us N" on the error output at the web view's first draw after the page has loaded,
// N being CLOCK_MONOTONIC in microseconds.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string pages_dir;

const char* content_type(std::string_view path) {
  const auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".mp3")) return "audio/mpeg";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/missing";
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((pages_dir + path).c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size),
                                                             g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

bool page_loaded = false;
bool reported = false;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) page_loaded = true;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
  if (!page_loaded || reported) return FALSE;
  reported = true;
  std::fprintf(stderr, "first-paint-us %lld\n", static_cast<long long>(g_get_monotonic_time()));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bare_webkit PAGES_DIR PAGE WIDTH HEIGHT\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  pages_dir = argv[1];
  const std::string address = std::string("app://localhost/") + argv[2];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}

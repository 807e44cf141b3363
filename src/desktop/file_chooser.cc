#include "desktop/file_chooser.h"

#include <gtk/gtk.h>

#include <vector>

namespace velmora::desktop {

namespace {

constexpr const char* kAnswered = "velmora-answered";

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  GSList* files = response == GTK_RESPONSE_ACCEPT
                      ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog))
                      : nullptr;
  if (files != nullptr) {
    std::vector<const gchar*> names;
    for (GSList* f = files; f != nullptr; f = f->next)
      names.push_back(static_cast<gchar*>(f->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_object_set_data(G_OBJECT(dialog), kAnswered, GINT_TO_POINTER(1));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes without an answer (its window closed under it) still ends the request, so
// the page's picker does not wait forever.
void on_chooser_destroy(GtkWidget* dialog, gpointer data) {
  if (g_object_get_data(G_OBJECT(dialog), kAnswered) == nullptr) {
    g_object_set_data(G_OBJECT(dialog), kAnswered, GINT_TO_POINTER(1));
    webkit_file_chooser_request_cancel(static_cast<WebKitFileChooserRequest*>(data));
  }
}

// WebKit's filter for the picker's types has no name, and GTK shows one without a name as
// "Untitled filter": pictures are called so, anything else by what it is for.
const char* filter_name(WebKitFileChooserRequest* request) {
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  bool pictures = types != nullptr && types[0] != nullptr;
  for (const gchar* const* t = types; pictures && *t != nullptr; ++t) {
    pictures = g_str_has_prefix(*t, "image/");
  }
  return pictures ? "图片" : "可选的文件";
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("选择文件", parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "取消", GTK_RESPONSE_CANCEL, "打开",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser,
                                       webkit_file_chooser_request_get_select_multiple(request));
  // The page reads the file itself: only files on this machine will do.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    if (gtk_file_filter_get_name(filter) == nullptr) {
      gtk_file_filter_set_name(filter, filter_name(request));
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) {
    if (g_file_test(pictures, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, pictures);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // The request is answered when the dialog is, after this handler has returned; the dialog
  // keeps it until then.
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), request);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(on_chooser_destroy), g_object_ref(request),
      [](gpointer data, GClosure*) { g_object_unref(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
  return TRUE;
}

}  // namespace

void answer_file_choosers(WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

}  // namespace velmora::desktop

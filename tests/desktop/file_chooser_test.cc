// The shell's answer to a page's file picker, on a real web view that no WebDriver controls (a
// driven page's pickers are answered by WebKit's automation, never by the shell). Needs a
// display: CMake runs it under xvfb-run.
#include "desktop/file_chooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace velmora::desktop {
namespace {

// The two inputs cover a single picker with an accept list and a multiple picker with none. The
// page counts change and cancel events on globals so the tests can read them back as text through
// evaluate.
constexpr const char* kPage = R"(<!doctype html><html><body>
<input id="single" type="file" accept="image/png,image/jpeg,image/gif,image/webp">
<input id="many" type="file" multiple>
<script>
  window.changes = 0;
  window.cancels = 0;
  for (const input of document.querySelectorAll('input')) {
    input.addEventListener('change', () => { window.changes += 1; });
    input.addEventListener('cancel', () => { window.cancels += 1; });
  }
</script></body></html>)";

// Runs the default GLib main context until done() holds, returning false once the deadline passes.
// The inner loop drains every pending event without blocking; the short sleep keeps the outer loop
// from spinning while WebKit works elsewhere. A condition that is already true returns true
// without iterating.
template <class Done>
bool spin_until(Done done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Scans every toplevel for a visible file chooser dialog; if several are visible, the last one in
// the list is returned. Only the list is freed, because the windows in it belong to GTK.
GtkFileChooserDialog* open_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

class FileChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ephemeral context keeps no website data on disk, so tests cannot leak state into each
    // other.
    context_ = webkit_web_context_new_ephemeral();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The handler is installed before the page loads, so the first click already reaches the
    // shell's chooser.
    answer_file_choosers(view_);
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, kPage, "http://localhost/");
    // An ASSERT in SetUp stops the test if the page has not finished loading within spin_until's
    // default of ten seconds.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
    // Reading the counter back proves that the page's script ran before any test clicks.
    ASSERT_EQ(evaluate("String(window.changes)"), "0");
  }

  void TearDown() override {
    // A dialog left open by a failing test is destroyed first, before the window it is transient
    // for.
    if (GtkFileChooserDialog* dialog = open_chooser()) gtk_widget_destroy(GTK_WIDGET(dialog));
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // Runs a script in the page and answers its result as text ("" on failure).
  std::string evaluate(const char* script) {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view_, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          // A failed evaluation yields null, so text stays empty and the caller gets "".
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                           res, nullptr)) {
            gchar* text = jsc_value_to_string(value);
            r->text = text;
            g_free(text);
            g_object_unref(value);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    return result.text;
  }

  // A click on the picker from the page, as the user's click on the page's button makes it.
  GtkFileChooserDialog* click(const char* id) {
    const std::string script = std::string("document.getElementById('") + id + "').click(); 'ok'";
    evaluate(script.c_str());
    GtkFileChooserDialog* dialog = nullptr;
    // The dialog appears asynchronously after the script has run. On timeout dialog stays null,
    // which each caller's ASSERT_NE catches.
    EXPECT_TRUE(spin_until([&] { return (dialog = open_chooser()) != nullptr; }))
        << "no file dialog for #" << id;
    return dialog;
  }

  // VELMORA_TEST_FIXTURES is a build-time definition that names the folder holding the fixture
  // files.
  std::string fixture(const char* name) { return std::string(VELMORA_TEST_FIXTURES) + "/" + name; }

  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(FileChooser, ChosenFileReachesThePage) {
  GtkFileChooserDialog* dialog = click("single");
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));

  // Only the picker's types are offered, under a name that says what they are.
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  // Of the four types tried, only the two listed image types pass; image/svg+xml fails too,
  // because it is an image type the accept list leaves out.
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "图片");
  for (auto [mime, shown] : {std::pair{"image/png", true}, std::pair{"image/webp", true},
                             std::pair{"text/plain", false}, std::pair{"image/svg+xml", false}}) {
    // Zeroed info with only the MIME type filled in makes the filter judge on MIME type alone.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_MIME_TYPE;
    info.mime_type = mime;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << mime;
  }

  const std::string path = fixture("avatar.png");
  gtk_file_chooser_select_filename(chooser, path.c_str());
  // Selecting a file takes effect as the dialog loads the folder, so the test waits until the
  // chooser reports exactly that path before accepting.
  ASSERT_TRUE(spin_until([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ready = chosen != nullptr && path == chosen;
    g_free(chosen);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(spin_until([&] { return evaluate("String(window.changes)") == "1"; }));
  // Name, on-disk size and type together show that the page got the actual file, not merely a
  // change event.
  EXPECT_EQ(evaluate("(() => { const f = document.getElementById('single').files[0];"
                     " return f.name + ' ' + f.size + ' ' + f.type; })()"),
            "avatar.png " + std::to_string(std::filesystem::file_size(path)) + " image/png");
  EXPECT_EQ(open_chooser(), nullptr) << "the dialog is gone once answered";
}

TEST_F(FileChooser, CancelLeavesThePickerEmptyAndTheNextClickAsksAgain) {
  GtkFileChooserDialog* dialog = click("single");
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // The dialog closes first; the page hears of the cancel only afterwards.
  ASSERT_TRUE(spin_until([&] { return open_chooser() == nullptr; }));
  ASSERT_TRUE(spin_until([&] { return evaluate("String(window.cancels)") == "1"; }));
  EXPECT_EQ(evaluate("String(document.getElementById('single').files.length)"), "0");
  EXPECT_EQ(evaluate("String(window.changes)"), "0");
  // A second dialog opening shows that the cancelled request was ended.
  ASSERT_NE(click("single"), nullptr);
}

TEST_F(FileChooser, ADialogGoneWithoutAnAnswerStillEndsTheRequest) {
  GtkFileChooserDialog* dialog = click("single");
  ASSERT_NE(dialog, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The page hears that the picker was dismissed; a request left open would also block the next
  // picker, as WebKit shows one at a time.
  ASSERT_TRUE(spin_until([&] { return evaluate("String(window.cancels)") == "1"; }));
  ASSERT_NE(click("single"), nullptr);
}

TEST_F(FileChooser, AMultiplePickerAllowsSeveralFiles) {
  GtkFileChooserDialog* dialog = click("many");
  ASSERT_NE(dialog, nullptr);
  // The "many" input has the multiple attribute, so the dialog must allow selecting several files.
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
}

}  // namespace
}  // namespace velmora::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Google Test removes its own flags from argv first, so GTK parses only the rest.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "file_chooser_test: no display; skipped\n");
    // 77 is the conventional skip code, which test runners such as CTest can be told to count as
    // skipped rather than failed.
    return 77;
  }
  return RUN_ALL_TESTS();
}

// Loaded by WebKit into each web process. It gives the program's own pages one function,
// velmoraReleaseMemory(), that collects the page's JavaScript garbage at once, and sets the pace
// at which the process's allocator gives free memory back (scavenger_period.cc).
//
// The engine collects old garbage only when the page allocates again, so after a long scroll
// through the list an idle page kept the memory of every card it drew on the way for as long as
// it stayed idle, which in a news client left open all day is most of the day. The page calls
// this when a long scroll has come to rest.

#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "desktop/engine_workarounds.h"
#include "desktop/web_extension/scavenger_period.h"

namespace {

constexpr char kFunctionName[] = "velmoraReleaseMemory";
constexpr char kOwnScheme[] = "app:";

using Collector = void (*)(JSContextRef);

struct Collection {
  Collector collect;
  bool at_once;
};

// WebKit exports a collection that runs before the call returns; the public call only asks for
// one soon, which an idle page never reaches. An engine workaround (engine_workarounds.h,
// kSynchronousCollection): taken only on the engine versions it was measured on, and looked up,
// so that a WebKit without it still loads this extension and gets the public call.
Collection collection() {
  static const Collection chosen = []() -> Collection {
    namespace workaround = velmora::desktop::engine_workaround;
    if (workaround::applies(workaround::kSynchronousCollection,
                            {webkit_get_major_version(), webkit_get_minor_version()})) {
      if (void* now = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging")) {
        return {reinterpret_cast<Collector>(now), true};
      }
    }
    return {&JSGarbageCollect, false};
  }();
  return chosen;
}

// The function keeps its page weakly: a page may go while a script still holds the function. It
// answers whether the garbage was collected before it returned (false: a collection was asked
// for, or the page is gone).
gboolean release_memory(gpointer data) {
  auto* page_ref = static_cast<GWeakRef*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(page_ref));
  if (page == nullptr) return FALSE;
  // The C API's collection needs the page's context in the C API's form, which only these
  // older calls give.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const Collection chosen = collection();
  if (context != nullptr) chosen.collect(context);
  g_object_unref(page);
  return context != nullptr && chosen.at_once ? TRUE : FALSE;
}

void forget_page(gpointer data) {
  auto* page_ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(page_ref);
  delete page_ref;
}

// Only the program's own pages (app://) get the function, and only in their main frame.
void on_window_object_cleared(WebKitScriptWorld* /*world*/, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer /*data*/) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || std::strncmp(uri, kOwnScheme, sizeof kOwnScheme - 1) != 0) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  auto* page_ref = new GWeakRef;
  g_weak_ref_init(page_ref, page);
  JSCValue* function = jsc_value_new_function(context, kFunctionName, G_CALLBACK(release_memory),
                                              page_ref, forget_page, G_TYPE_BOOLEAN, 0);
  jsc_context_set_value(context, kFunctionName, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* /*extension*/) {
  velmora::desktop::web_extension::slow_allocator_scavenger();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}

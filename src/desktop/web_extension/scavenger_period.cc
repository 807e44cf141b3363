// The engine's allocator gives free pages back every 100 ms while pages are being freed, which a
// shown page drawing a live message a second does all day; each pass interrupts every CPU the
// process ran on, and the next message takes the pages back. Every 5 s the same memory goes back
// when the page rests. An engine workaround (engine_workarounds.h, kScavengerPeriod).

#include "desktop/web_extension/scavenger_period.h"

#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>

#include "desktop/engine_workarounds.h"

namespace velmora::desktop::web_extension {

bool slow_allocator_scavenger() {
  namespace workaround = engine_workaround;
  if (!workaround::applies(workaround::kScavengerPeriod,
                           {webkit_get_major_version(), webkit_get_minor_version()})) {
    return false;
  }
  // A global of libpas, which JavaScriptCore carries; looked up so that an engine without it
  // still loads the extension. Its thread reads it on every pass, so the store is atomic.
  auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
  if (period == nullptr) return false;
  std::atomic_ref<double>(*period).store(kScavengerPeriodMs, std::memory_order_relaxed);
  return true;
}

}  // namespace velmora::desktop::web_extension

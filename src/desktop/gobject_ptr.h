#pragma once

// Owners of GLib, GObject and WebKit references: each lets go of its reference when it goes, so
// that no path leaks one or lets go of it twice.

#include <glib-object.h>

#include <memory>

namespace velmora::desktop {

// Releases a handle with the library's own call (g_object_unref, g_bytes_unref, ...).
template <auto Release>
struct GRelease {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// A reference to a GObject or an instance of any of its subclasses.
template <class T>
using GObjectPtr = std::unique_ptr<T, GRelease<g_object_unref>>;

// Takes over a reference the caller owns (a "transfer full" answer).
template <class T>
GObjectPtr<T> adopt_ref(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a reference of its own to an object borrowed from elsewhere ("transfer none").
template <class T>
GObjectPtr<T> new_ref(T* object) {
  return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using GBytesPtr = std::unique_ptr<GBytes, GRelease<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, GRelease<g_variant_unref>>;
using GCharPtr = std::unique_ptr<char, GRelease<g_free>>;
using GErrorPtr = std::unique_ptr<GError, GRelease<g_error_free>>;

}  // namespace velmora::desktop

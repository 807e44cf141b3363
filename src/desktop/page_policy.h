#pragma once

// What the desktop shell decides about pages without touching GTK: which page may call what,
// which links may leave the application, and how app:// addresses map to embedded assets.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// The scheme and host every page is served from.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Sent with every app:// response. Pictures come only from the pages' own files and the picture
// routes (both 'self'), and from data: and blob: addresses the pages make: a picture a page would
// load straight from its host is not loaded.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; img-src 'self' data: blob:; "
    "media-src 'self' http: https: data: blob:; style-src 'self' 'unsafe-inline'";

// Where the page assets live inside the embedded resource bundle.
inline constexpr std::string_view kPagesResourcePrefix = "/net/orbenic/news/pages";
// The application icon inside the bundle (not served to pages).
inline constexpr std::string_view kIconResource = "/net/orbenic/news/icon.png";

// The shell facilities pages reach under reserved names.
enum class Facility {
  kStartDragging,
  kOpenUrl,
  kNotify,
  kNotificationPermission,
  kRequestNotificationPermission,
  kAppVersion,
  kUpdater,      // the three "plugin:updater|..." facilities
  kListen,       // the page starts receiving one event
  kUnlisten,     // the page stops receiving one event
  kDropPicture,  // the page no longer wants a picture it asked the picture routes for
  kPlaySound,    // a new-message sound, played natively
  kAnnounce,     // a message said to screen readers by the window itself
};

// The facility a "plugin:" name stands for; none for any other name.
std::optional<Facility> facility_for(std::string_view command);

// Why the page of window `window_label` may not call `command`, or none when it may. The splash
// page may call nothing; the facilities are granted to "main", "bubble" and "bubble-toast" only,
// the updater's, the picture drop and the sounds to "main" alone; program commands are left to the
// dispatcher.
std::optional<std::string> call_refusal(std::string_view window_label, std::string_view command);

// Why the link opener refuses `url`, or none for http, https, mailto and tel links.
std::optional<std::string> open_url_refusal(std::string_view url);

// The full address of an embedded page, e.g. "bubble.html" -> "app://localhost/bubble.html".
std::string page_address(std::string_view page);

// Whether a navigation to `uri` stays inside the application.
bool is_app_address(std::string_view uri);

// The page window `window_label` shows ("index.html" for "main"); none for a label without one.
std::optional<std::string_view> window_page(std::string_view window_label);

// Whether window `window_label` may load `uri`: its own page, again or with another query or
// fragment, and no other. The label grants the window its facilities, so another page of the
// application loaded under it would run with grants that are not its own.
bool may_load_page(std::string_view window_label, std::string_view uri);

// The resource path of the asset an app:// address names ("app://localhost/" is index.html);
// none for another host, a malformed escape, or a path that tries to climb out of the pages.
std::optional<std::string> asset_resource_path(std::string_view uri);

// The one function body that hands events to a page's bridge, one window.__velmoraEvent(name,
// payload) call each, in order. It is called with the argument `events` as data: the JSON text
// of an array of [name, payload] pairs. The source never changes, so the engine compiles it once
// instead of keeping a fresh script for every call. A listener that throws leaves the events
// after it their turn; its error is reported as uncaught.
inline constexpr std::string_view kEventsCallBody =
    "for (const [name, payload] of JSON.parse(events)) {"
    "  try { window.__velmoraEvent && window.__velmoraEvent(name, payload); }"
    "  catch (e) { setTimeout(() => { throw e; }); }"
    "}";

// A payload as it goes into `kEventsCallBody`'s list: JSON text in valid UTF-8. No payload is
// null, and a payload that is not JSON travels as a string.
std::string event_payload_json(std::string_view payload_json);

// The Content-Type of an asset by its file name, with the charset for text.
std::string content_type_for(std::string_view path);

}  // namespace velmora::desktop

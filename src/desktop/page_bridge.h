#pragma once

// The page bridge without a display: it reads one message a page posted, checks what the calling
// window may call, and routes the call to a shell facility or to the program's commands. The
// desktop hands messages in as JSON text and gets the answer through the responder; nothing here
// touches GTK, WebKit or JavaScriptCore, so the routing and refusals are tested without a
// display.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.h"
#include "desktop/piece_reader.h"
#include "desktop/sound_samples.h"
#include "shell/shell.h"

namespace velmora {
class App;
}

namespace velmora::desktop {

// The bridge's text for a message that is not an object with a string `cmd`.
inline constexpr std::string_view kBadMessageText = "invalid bridge message: expected {cmd, args}";

// A page posts a call of megabytes (a picture's bytes) as the JSON text of its message in
// pieces: each is a text of a mark, the call's name, a line feed and the piece. A piece marked
// kPieceMark is taken (and answered null); the one marked kLastPieceMark completes the text,
// which is then handled as one message and answered as such.
inline constexpr char kPieceMark = '\x01';
inline constexpr char kLastPieceMark = '\x02';
// The most that unfinished calls may hold together; a piece beyond it ends its call.
inline constexpr std::size_t kMaxHeldPieces = std::size_t{256} << 20;
inline constexpr std::string_view kTooLongText = "invalid bridge message: the call is too long";

// The shell facilities that need the desktop itself. Called on the UI thread.
class PageFacilities {
 public:
  virtual ~PageFacilities() = default;

  // Starts a native move-drag of the window at the pointer.
  virtual ShellResult start_dragging(std::string_view label) = 0;
  // Opens a link the opener's scope allows with the user's default handler; answers null once it
  // was handed over, or the launcher's error text.
  virtual void open_url(const std::string& url, Responder respond) = 0;
  // A notification whose click emits "notification:click" with {tag} to `label`'s pages. With
  // `replaces`, the tag of a notification `label` showed before: that one, while still on
  // screen, is changed in place.
  virtual ShellResult notify(std::string_view label, std::string_view title, std::string_view body,
                             std::optional<std::string> tag,
                             std::optional<std::string> replaces) = 0;
  // Whether `label`'s page receives `event`: only pages that listen are handed an event.
  virtual void set_listening(std::string_view label, std::string_view event, bool listening) = 0;
  // `label`'s page no longer wants the picture it asked the picture routes for at `address`.
  virtual void drop_picture(std::string_view label, const std::string& address) = 0;
  // Starts a new-message sound and returns at once: the page never waits for the audio output.
  virtual void play_sound(Sound sound) = 0;
  // Says `text` to screen readers from `label`'s window itself, as a notification it shows:
  // readers that ignore what the page adds to a live region (Orca 43) say that.
  virtual void announce(std::string_view label, std::string_view text) = 0;
};

class PageBridge {
 public:
  // `max_held`: the most that unfinished calls may hold together (smaller in tests).
  explicit PageBridge(PageFacilities& facilities, std::size_t max_held = kMaxHeldPieces)
      : facilities_(facilities), max_held_(max_held) {}

  // The application whose commands the pages call. Until then program commands are not found.
  void attach(App& app) { app_ = &app; }

  // One message {cmd, args} from the page of window `label`, as JSON text (args missing or null
  // count as {}). Answers through `respond` exactly once, at once or later on any thread.
  // A piece of a longer message (see kPieceMark) is taken the same way. Called on one thread.
  void handle(std::string_view label, std::string_view message_json, Responder respond) const;

 private:
  void handle_piece(std::string_view label, std::string_view text, Responder respond) const;
  void handle_message(std::string_view label, std::string_view message_json, Responder respond,
                      ByteArrays byte_arrays = {}) const;
  void call_facility(std::string_view label, std::string_view name, std::string_view args,
                     Responder respond) const;

  PageFacilities& facilities_;
  const std::size_t max_held_;
  App* app_ = nullptr;
  // The unfinished calls read so far, by window label and call name, and the size of their text.
  // The pieces are transport, not state of the bridge, so they are kept from const handling.
  mutable std::map<std::string, PieceReader, std::less<>> pieces_;
  mutable std::size_t held_ = 0;
};

}  // namespace velmora::desktop

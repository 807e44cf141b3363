/*
 * Turns a page's messages into calls, each answered once through its Responder. handle sends text
 * that starts with a piece mark to handle_piece, which gathers the pieces of one message per
 * window label and name in pieces_, with held_ counting their bytes against max_held_; the last
 * piece, like any whole message, goes to handle_message. That reads {cmd, args}, asks
 * call_refusal, and sends "plugin:" names to call_facility and the rest to the app through
 * handle_page_call. call_facility reads each facility's arguments and answers itself or lets the
 * facility answer.
 */
#include "desktop/page_bridge.h"

#include <algorithm>
#include <utility>

#include "app/dispatch/args.h"
#include "app/update/update_facility.h"
#include "core/identity.h"
#include "core/json/cursor.h"
#include "core/text/utf8.h"
#include "desktop/link_policy.h"
#include "desktop/page_policy.h"

namespace velmora::desktop {

namespace {

// What a screen reader is given of one announcement at most: longer texts are cut at a
// character's end. A page's message is a sentence; this bounds what a page could hand the
// accessibility bus.
constexpr std::size_t kMaxAnnouncedBytes = 1000;

// A length of 0 is taken as 1 so the walk always moves. It stops before the sequence that would
// pass 1000 bytes: 999 ASCII bytes followed by a three-byte character give 999.
std::string_view announced_part(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = std::max<std::size_t>(text::utf8_sequence_length(text.substr(end)),
                                                     1);
    if (end + length > kMaxAnnouncedBytes) break;
    end += length;
  }
  return text.substr(0, end);
}

struct PageMessage {
  std::string name;
  // A message without args passes an empty object to the command.
  std::string args = "{}";
};

std::unexpected<std::string> bad_message() { return std::unexpected(std::string(kBadMessageText)); }

// Reads {cmd, args}: `cmd` must be a string; the text of `args` is kept as it came, for the
// command's own argument reader.
std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
  json::Cursor cursor(text);
  if (cursor.peek() != '{' || !cursor.begin_object()) return bad_message();
  PageMessage message;
  bool named = false;
  std::string scratch;
  for (bool first = true;; first = false) {
    std::string_view key;
    // Below zero is a malformed member, zero the end of the object.
    const int next = cursor.next_member(first, key, scratch);
    if (next < 0) return bad_message();
    if (next == 0) break;
    if (key == "cmd") {
      if (cursor.peek() != '"' || !cursor.read_string(message.name)) return bad_message();
      named = true;
    } else if (key == "args") {
      // A null args is read as an empty object.
      if (cursor.consume_null()) {
        message.args = "{}";
        continue;
      }
      cursor.peek();
      const std::size_t start = cursor.position();
      if (!cursor.skip_value()) return bad_message();
      // The raw text of args is kept; a later "args" key replaces an earlier one.
      message.args = std::string(text.substr(start, cursor.position() - start));
    } else if (!cursor.skip_value()) {
      return bad_message();
    }
  }
  // Refused without a cmd, or with text after the object.
  if (!named || !cursor.at_end()) return bad_message();
  return message;
}

CommandResult done(const ShellResult& result) {
  if (!result) return std::unexpected(result.error());
  // A successful ShellResult answers JSON null.
  return json_null();
}

}  // namespace

void PageBridge::handle(std::string_view label, std::string_view message_json,
                        Responder respond) const {
  if (!message_json.empty() &&
      (message_json.front() == kPieceMark || message_json.front() == kLastPieceMark)) {
    return handle_piece(label, message_json, std::move(respond));
  }
  handle_message(label, message_json, std::move(respond));
}

void PageBridge::handle_piece(std::string_view label, std::string_view text,
                              Responder respond) const {
  // A piece reads: mark, message name, newline, piece text.
  const std::size_t end_of_name = text.find('\n');
  if (end_of_name == std::string_view::npos) return respond(bad_message());
  // The window label is part of the key, so two windows sending pieces under the same name stay
  // apart.
  std::string key(label);
  key += '\n';
  key += text.substr(1, end_of_name - 1);
  const std::string_view piece = text.substr(end_of_name + 1);
  PieceReader reader;
  if (const auto held = pieces_.find(key); held != pieces_.end()) {
    reader = std::move(held->second);
    // The held pieces are taken out of pieces_ and held_ before the check, so their bytes are
    // counted once.
    held_ -= reader.taken();
    pieces_.erase(held);
  }
  // Counts all other held pieces plus this message; on refusal the pieces already read are dropped
  // with reader, so the message is lost as a whole.
  if (held_ + reader.taken() + piece.size() > max_held_) {
    return respond(std::unexpected(std::string(kTooLongText)));
  }
  // Read as it comes: the byte arrays are bytes by the time the last piece is in.
  reader.take(piece);
  // A piece that is not the last goes back into pieces_ with its bytes added to held_, and is
  // answered with null.
  if (text.front() == kPieceMark) {
    held_ += reader.taken();
    pieces_.emplace(std::move(key), std::move(reader));
    return respond(json_null());
  }
  // The last piece's bytes are no longer in held_; the message is handled with the byte arrays
  // read from its pieces.
  handle_message(label, reader.text(), std::move(respond), std::move(reader.byte_arrays()));
}

void PageBridge::handle_message(std::string_view label, std::string_view message_json,
                                Responder respond, ByteArrays byte_arrays) const {
  auto message = read_page_message(message_json);
  if (!message) return respond(std::unexpected(std::move(message.error())));
  // Refused names never reach a facility or the app.
  if (auto refusal = call_refusal(label, message->name)) {
    return respond(std::unexpected(std::move(*refusal)));
  }
  if (message->name.starts_with("plugin:")) {
    return call_facility(label, message->name, message->args, std::move(respond));
  }
  // Without an app, every name that is not a facility is answered as not found.
  if (app_ == nullptr) return respond(std::unexpected("Command " + message->name + " not found"));
  handle_page_call(*app_, CommandCall{.name = std::move(message->name),
                                      .args = std::move(message->args),
                                      .window = std::string(label),
                                      .respond = std::move(respond),
                                      .byte_arrays = std::move(byte_arrays)});
}

void PageBridge::call_facility(std::string_view label, std::string_view name,
                               std::string_view args_json, Responder respond) const {
  // call_refusal has already turned away names that are no facility.
  const std::optional<Facility> facility = facility_for(name);
  if (!facility) return respond(std::unexpected("Command " + std::string(name) + " not found"));
  switch (*facility) {
    case Facility::kStartDragging: return respond(done(facilities_.start_dragging(label)));
    case Facility::kOpenUrl: {
      const Args args("open_url", args_json);
      auto url = args.string("url");
      if (!url) return respond(std::unexpected(std::move(url.error())));
      // The URL is checked before the facility sees it; open_url then answers through respond
      // itself.
      if (auto refusal = link_refusal(*url)) {
        return respond(std::unexpected(std::move(*refusal)));
      }
      return facilities_.open_url(*url, std::move(respond));
    }
    case Facility::kNotify: {
      const Args args("notify", args_json);
      auto title = args.string("title");
      if (!title) return respond(std::unexpected(std::move(title.error())));
      auto body = args.opt_string("body");
      if (!body) return respond(std::unexpected(std::move(body.error())));
      auto tag = args.opt_string("tag");
      if (!tag) return respond(std::unexpected(std::move(tag.error())));
      auto replaces = args.opt_string("replaces");
      if (!replaces) return respond(std::unexpected(std::move(replaces.error())));
      // A missing body is sent as an empty string; tag and replaces go as read, empty or not.
      return respond(done(facilities_.notify(label, *title, body->value_or(""), *tag, *replaces)));
    }
    case Facility::kNotificationPermission:
    case Facility::kRequestNotificationPermission:
      // The desktop notification service shows every program's notifications: there is no
      // permission to ask for, so both the query and the request answer "granted".
      return respond(json_string("granted"));
    case Facility::kAppVersion: return respond(json_string(kAppVersion));
    case Facility::kListen:
    case Facility::kUnlisten: {
      const Args args(*facility == Facility::kListen ? "listen" : "unlisten", args_json);
      auto event = args.string("event");
      if (!event) return respond(std::unexpected(std::move(event.error())));
      facilities_.set_listening(label, *event, *facility == Facility::kListen);
      return respond(json_null());
    }
    case Facility::kDropPicture: {
      const Args args("drop", args_json);
      auto address = args.string("address");
      if (!address) return respond(std::unexpected(std::move(address.error())));
      facilities_.drop_picture(label, *address);
      return respond(json_null());
    }
    case Facility::kPlaySound: {
      const Args args("play", args_json);
      auto named = args.string("sound");
      if (!named) return respond(std::unexpected(std::move(named.error())));
      const std::optional<Sound> sound = sound_named(*named);
      if (!sound) return respond(std::unexpected("play: unknown sound " + *named));
      facilities_.play_sound(*sound);
      return respond(json_null());
    }
    case Facility::kAnnounce: {
      const Args args("announce", args_json);
      auto text = args.string("text");
      if (!text) return respond(std::unexpected(std::move(text.error())));
      // An empty text is not announced, yet still answered with null.
      if (!text->empty()) facilities_.announce(label, announced_part(*text));
      return respond(json_null());
    }
    // Updater calls need the app and are answered by handle_updater_call.
    case Facility::kUpdater:
      if (app_ == nullptr) {
        return respond(std::unexpected("Command " + std::string(name) + " not found"));
      }
      return handle_updater_call(*app_, name, args_json, label, std::move(respond));
  }
}

}  // namespace velmora::desktop

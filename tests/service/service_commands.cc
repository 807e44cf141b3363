/*
 * Turns one text command line from a test into a call on a TestService and returns a one-line
 * reply that starts with "ok" or "error". The first word picks publish, update or recall. Publish
 * builds a sample message from the caller's counter and overlays any JSON object members on it,
 * update passes a JSON object of changes through with an id, and recall takes only an id. The
 * helpers trim whitespace, split off words, parse ids strictly and reject JSON that is not an
 * object.
 */
#include "service/service_commands.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/sample_data.h"

namespace velmora::testing {

namespace {

using nlohmann::json;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // Empty or whitespace-only text yields an empty view, so callers then see an empty word.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Splits off the first word.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  text = trim(text);
  const auto space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), trim(text.substr(space + 1))};
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // A parse failure, an out-of-range value or any trailing characters all reject the id, so "12x"
  // and "" both give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::optional<json> parse_object(std::string_view text, std::string& error) {
  // Non-throwing parse: malformed JSON comes back as a discarded value instead of raising an
  // exception.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    error = "error not a JSON object: " + std::string(text);
    return std::nullopt;
  }
  return value;
}

// Applies the members a test gave to a new message; false with `error` set for a member that is
// unknown or of the wrong type.
bool apply_members(ServiceMessage& m, const json& members, std::string& error) {
  for (const auto& [key, value] : members.items()) {
    const auto text = [&](std::string& field) {
      if (!value.is_string()) return false;
      field = value.get<std::string>();
      return true;
    };
    const auto optional_text = [&](std::optional<std::string>& field) {
      if (value.is_null()) {
        field.reset();
        return true;
      }
      if (!value.is_string()) return false;
      field = value.get<std::string>();
      return true;
    };
    bool ok = false;
    if (key == "title") {
      ok = text(m.title);
    } else if (key == "body") {
      ok = text(m.body);
    } else if (key == "level") {
      ok = text(m.level);
    } else if (key == "created_at") {
      ok = text(m.created_at);
    } else if (key == "link") {
      ok = optional_text(m.link);
    } else if (key == "cover") {
      ok = optional_text(m.cover);
    } else if (key == "channel_id") {
      // Null clears the channel and an integer sets it; strings and floating-point numbers fail
      // the type check.
      ok = value.is_null() || value.is_number_integer();
      if (value.is_null()) m.channel_id.reset();
      if (value.is_number_integer()) m.channel_id = value.get<std::int64_t>();
    } else if (key == "images") {
      ok = value.is_array();
      // The list is replaced, not merged; once a non-string item is seen, ok stays false and no
      // further items are added.
      m.images.clear();
      for (const auto& item : value) {
        if (!item.is_string()) ok = false;
        if (ok) m.images.push_back(item.get<std::string>());
      }
    } else {
      error = "error unknown member " + key;
      return false;
    }
    if (!ok) {
      error = "error wrong type for " + key;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string run_service_command(TestService& service, std::string_view line, std::size_t& samples) {
  const auto [verb, rest] = first_word(line);
  std::string error;
  if (verb == "publish") {
    // The counter advances on every publish, even one whose members are later rejected; with
    // samples at 0, sample 0 is used and the counter becomes 1.
    ServiceMessage m = sample_live_message(samples++);
    // With no JSON after the verb, the sample message is published unchanged.
    if (!rest.empty()) {
      const auto members = parse_object(rest, error);
      if (!members || !apply_members(m, *members, error)) return error;
    }
    return "ok published " + std::to_string(service.publish(std::move(m)));
  }
  if (verb == "update") {
    // For "update 7 {\"title\":\"x\"}" the id text is "7" and the rest is the changes object,
    // which is handed to update_message without member checks here.
    const auto [id_text, changes_text] = first_word(rest);
    const auto id = parse_id(id_text);
    if (!id) return "error no message id";
    const auto changes = parse_object(changes_text, error);
    if (!changes) return error;
    // A false result from update_message is reported as a missing message.
    if (!service.update_message(*id, *changes)) return "error no message " + std::to_string(*id);
    return "ok updated " + std::to_string(*id);
  }
  if (verb == "recall") {
    const auto id = parse_id(rest);
    if (!id) return "error no message id";
    if (!service.recall_message(*id)) return "error no message " + std::to_string(*id);
    return "ok recalled " + std::to_string(*id);
  }
  return "error unknown command " + std::string(verb);
}

}  // namespace velmora::testing

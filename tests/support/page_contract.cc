/*
 * Checks event payloads against a contract that is read once from contract/page_contract.json
 * under VELMORA_SOURCE_DIR. event_misfit finds the event by name and checks the target window when
 * one is given. It then checks the payload either against one type name or member by member
 * through member_misfit, which uses has_type for each listed type. Every checker returns an empty
 * string when the payload fits, and otherwise a message naming the first misfit, so a test can
 * print it as its failure.
 */
#include "support/page_contract.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace velmora::testing {

const nlohmann::ordered_json& page_contract() {
  // The static is built on the first call and shared by all later calls. If reading or parsing
  // throws, the static stays unset and the next call tries again.
  static const nlohmann::ordered_json contract = [] {
    const std::string path = std::string(VELMORA_SOURCE_DIR) + "/contract/page_contract.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return nlohmann::ordered_json::parse(in);
  }();
  return contract;
}

std::vector<std::string> contract_strings(const nlohmann::ordered_json& json, const char* key) {
  return json.at(key).get<std::vector<std::string>>();
}

namespace {

using nlohmann::ordered_json;

bool has_type(const ordered_json& value, std::string_view type) {
  if (type == "any") return true;
  if (type == "null") return value.is_null();
  if (type == "string") return value.is_string();
  if (type == "bool") return value.is_boolean();
  if (type == "object") return value.is_object();
  // An unsigned value counts as i64 only up to INT64_MAX, so 9223372036854775808 fails while
  // 9223372036854775807 passes.
  if (type == "i64") {
    return value.is_number_integer() &&
           (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  // A type name the contract does not know is an error in the contract, not in the payload, so it
  // throws instead of returning a misfit.
  throw std::invalid_argument("no such payload type in the contract: " + std::string(type));
}

std::string member_misfit(const ordered_json& listed, const ordered_json& payload) {
  if (!payload.is_object()) return "payload is not an object: " + payload.dump();
  for (const auto& [key, type_json] : listed.items()) {
    if (key == "*") continue;
    std::string type = type_json.get<std::string>();
    // A trailing "?" makes a member optional: "i64?" accepts the member when it is missing or
    // null, and otherwise checks it as i64.
    const bool optional = type.ends_with('?');
    if (optional) type.pop_back();
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) {
      if (!optional) return "member `" + key + "` missing from " + payload.dump();
      continue;
    }
    if (!has_type(*it, type)) return "member `" + key + "` is not " + type + ": " + it->dump();
  }
  // A "*" entry allows members that are not listed. Without it, the first unlisted member is a
  // misfit.
  if (!listed.contains("*")) {
    for (const auto& [key, value] : payload.items()) {
      if (!listed.contains(key)) return "member `" + key + "` not listed";
    }
  }
  return {};
}

}  // namespace

std::string event_misfit(std::string_view name, const ordered_json& to,
                         const ordered_json& payload) {
  const ordered_json* event = nullptr;
  for (const auto& listed : page_contract().at("events")) {
    // The loop does not break, so when two entries share a name, the last one is used.
    if (listed.at("name") == name) event = &listed;
  }
  if (event == nullptr) return "event `" + std::string(name) + "` not listed";
  const std::string prefix = "event `" + std::string(name) + "`: ";
  // A null `to` means no window was named, and the window check is skipped.
  if (!to.is_null()) {
    const auto windows = contract_strings(*event, "windows");
    if (std::ranges::find(windows, to.get<std::string>()) == windows.end()) {
      return prefix + "sent to window " + to.dump() + ", which is not listed";
    }
  }
  const ordered_json& listed = event->at("payload");
  // A string payload entry types the whole payload, for example "any" or "null", in place of a
  // member list.
  if (listed.is_string()) {
    const std::string type = listed.get<std::string>();
    if (!has_type(payload, type)) return prefix + "payload is not " + type + ": " + payload.dump();
    return {};
  }
  const std::string misfit = member_misfit(listed, payload);
  return misfit.empty() ? misfit : prefix + misfit;
}

}  // namespace velmora::testing

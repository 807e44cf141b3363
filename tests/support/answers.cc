/*
 * Collects the "id" of each element of a JSON array, in order; bad JSON, a missing id or a
 * non-integer id throws.
 */
#include "support/answers.h"

#include <nlohmann/json.hpp>

namespace velmora::testing {

std::vector<std::int64_t> ids_in(std::string_view json_array) {
  std::vector<std::int64_t> ids;
  for (const auto& item : nlohmann::json::parse(json_array)) {
    ids.push_back(item.at("id").get<std::int64_t>());
  }
  return ids;
}

}  // namespace velmora::testing

#include "support/page_contract.h"

#include <fstream>
#include <stdexcept>

namespace velmora::testing {

const nlohmann::ordered_json& page_contract() {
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

}  // namespace velmora::testing

#pragma once

// contract/page_contract.json as the tests read it: what the pages may ask of the native side.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// The whole contract, with its objects' members in file order (an argument list's order is the
// order the native side reads them in).
const nlohmann::ordered_json& page_contract();

// The contract's strings under `key` (an array of strings), e.g. "windows".
std::vector<std::string> contract_strings(const nlohmann::ordered_json& json, const char* key);

}  // namespace velmora::testing

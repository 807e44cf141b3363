#pragma once

// contract/page_contract.json as the tests read it: what the pages may ask of the native side.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// The whole contract, with its objects' members in file order (an argument list's order is the
// order the native side reads them in).
const nlohmann::ordered_json& page_contract();

// The contract's strings under `key` (an array of strings), e.g. "windows".
std::vector<std::string> contract_strings(const nlohmann::ordered_json& json, const char* key);

// How an event the native side sent differs from the contract's listing of it: its name is not
// listed, it went to a window not listed for it (`to` null: every window), or its payload is
// not of the listed type or lacks, mistypes or adds a member. Empty when it fits.
std::string event_misfit(std::string_view name, const nlohmann::ordered_json& to,
                         const nlohmann::ordered_json& payload);

}  // namespace velmora::testing

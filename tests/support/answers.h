#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::testing {

// The "id" members of a JSON array of objects, in order: the ids of a list of messages as a
// command or the service answers it. Throws when the text is not such an array.
std::vector<std::int64_t> ids_in(std::string_view json_array);

}  // namespace velmora::testing

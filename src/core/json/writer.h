#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::json {

// Appends `s` as a JSON string. Only the quotation mark, the backslash and U+0000..U+001F are
// escaped (short forms for \b \t \n \f \r, else \u00xx in lower case); all else is copied.
void write_string(std::string& out, std::string_view s);
void write_int(std::string& out, std::int64_t v);
inline void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }

}  // namespace velmora::json

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora {

// Byte arrays read ahead of the rest of the arguments, by key.
using ByteArrays = std::unordered_map<std::string, std::vector<std::uint8_t>>;

// Reads a command's arguments out of the JSON text of its arguments object, by key. A failed
// read answers the whole invalid-args text:
//   invalid args `KEY` for command `COMMAND`: REASON
// Optional arguments treat a missing key and null alike; other members are ignored.
class Args {
 public:
  Args(std::string_view command, std::string_view json);
  // With byte arrays read ahead (a call that came in pieces): a member given as "[]" in `json`
  // whose key is in `read` has those bytes.
  Args(std::string_view command, std::string_view json, ByteArrays read);

  template <class T>
  using Result = std::expected<T, std::string>;

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_bool(std::string_view key) const;
  Result<std::vector<std::int64_t>> i64_array(std::string_view key) const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  // The raw text of the member's value, or none when the key is missing.
  std::optional<std::string_view> raw(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  std::string json_;
  // Key to the offset and length of its value's text in `json_`.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> members_;
  // Members whose value is a plain byte array, read while the members were found: a picture's
  // megabytes of digits are gone through once.
  ByteArrays byte_arrays_;
  // Of those, the ones read ahead, and their text once a reader other than bytes() asks for it.
  std::unordered_set<std::string> read_ahead_;
  mutable std::unordered_map<std::string, std::string> rebuilt_;
};

}  // namespace velmora

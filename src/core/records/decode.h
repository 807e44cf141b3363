#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmora {

// The HTTP client's text for a 2xx answer whose body does not decode. The reader's own reason is
// never shown.
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

template <json::Record R>
std::expected<R, std::string> decode_body(std::string_view body) {
  if (auto r = json::read_document<R>(body)) return std::move(*r);
  return std::unexpected(std::string(kDecodeErrorText));
}

template <json::Record R>
std::expected<std::vector<R>, std::string> decode_body_list(std::string_view body) {
  if (auto r = json::read_document_list<R>(body)) return std::move(*r);
  return std::unexpected(std::string(kDecodeErrorText));
}

}  // namespace velmora

#include "desktop/picture_cache.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "core/text/ascii.h"

namespace velmora::desktop {

namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;
// Dates are counted in seconds: the clock's own nanoseconds end in 2262.
using Seconds = std::chrono::sys_seconds;
constexpr auto iequals = text::equals_ignoring_ascii_case;

// A guessed lifetime never runs past a day: the picture is asked about again at least daily.
constexpr seconds kMaxHeuristicLifetime{86'400};
// No lifetime, given or reckoned from dates, is longer than a year.
constexpr seconds kMaxLifetime{31'536'000};
// Dates past the end of year 9999 are taken as then.
constexpr seconds kLatestDate{253'402'300'799};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A delta-seconds value ("3600", or "\"3600\"" as some servers send it); none when malformed.
std::optional<seconds> delta_seconds(std::string_view text) {
  text = trimmed(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Too large to count is as good as for ever: a year.
  if (ec == std::errc::result_out_of_range ||
      value > static_cast<std::uint64_t>(kMaxLifetime.count())) {
    return kMaxLifetime;
  }
  if (ec != std::errc()) return std::nullopt;
  return seconds(static_cast<seconds::rep>(value));
}

std::optional<Seconds> http_date(std::string_view text) {
  const std::string copy(trimmed(text));
  const time_t when = curl_getdate(copy.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return Seconds(std::min(seconds(when), kLatestDate));
}

// A value a request header can carry again: no control characters (a line break would end the
// header), nor an empty one.
std::optional<std::string> header_value(std::string_view value) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return std::nullopt;
  }
  return std::string(value);
}

struct CacheControl {
  bool no_store = false;
  bool no_cache = false;
  std::optional<seconds> max_age;
};

// The directives of every Cache-Control header; an unknown one is skipped.
void read_cache_control(std::string_view value, CacheControl& out) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view item = trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto equals = item.find('=');
    const std::string_view name = trimmed(item.substr(0, equals));
    const std::string_view argument = equals == std::string_view::npos ? std::string_view()
                                                                       : item.substr(equals + 1);
    if (iequals(name, "no-store")) out.no_store = true;
    if (iequals(name, "no-cache")) out.no_cache = true;
    if (iequals(name, "max-age")) {
      // A malformed max-age makes the answer stale, as a lifetime of zero would.
      const auto age = delta_seconds(argument);
      out.max_age = out.max_age ? std::min(*out.max_age, age.value_or(seconds(0)))
                                : age.value_or(seconds(0));
    }
  }
}

}  // namespace

Freshness read_freshness(const HttpHeaders& headers, Clock::time_point now) {
  Freshness out;
  CacheControl control;
  std::optional<std::string_view> expires;
  std::optional<std::string_view> date;
  std::optional<seconds> age;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "cache-control")) read_cache_control(value, control);
    if (iequals(name, "expires")) expires = value;
    if (iequals(name, "date")) date = value;
    if (iequals(name, "age")) age = delta_seconds(value);
    // A validator that could not be sent back is not kept: asked with it, the picture would
    // fail for good once stale.
    if (iequals(name, "etag")) out.etag = header_value(value);
    if (iequals(name, "last-modified")) out.last_modified = header_value(value);
  }
  if (control.no_store) {
    out.storable = false;
    return out;
  }
  if (control.no_cache) return out;

  const Seconds now_seconds = std::chrono::floor<seconds>(now);
  const Seconds sent = date ? http_date(*date).value_or(now_seconds) : now_seconds;
  seconds lifetime{0};
  if (control.max_age) {
    lifetime = *control.max_age;
  } else if (expires) {
    // A malformed Expires ("0", "-1") means already expired; a far one is held as max-age is.
    if (const auto when = http_date(*expires); when && *when > sent) {
      lifetime = std::min(*when - sent, kMaxLifetime);
    }
  } else if (out.last_modified) {
    if (const auto modified = http_date(*out.last_modified); modified && *modified < sent) {
      lifetime = std::min((sent - *modified) / 10, kMaxHeuristicLifetime);
    }
  }
  // The time the answer spent in caches on its way counts against it.
  out.lifetime = std::max(lifetime - age.value_or(seconds(0)), seconds(0));
  return out;
}

}  // namespace velmora::desktop

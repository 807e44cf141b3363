/*
 * Parses and orders semantic versions. parse_semver first peels off build metadata after the first
 * "+", then a pre-release after the first "-" of what remains. It then requires exactly three
 * dot-separated numbers, using helpers that check identifier characters and number form. Ordering
 * works only on the parsed fields: the three numbers, then release against pre-release, then
 * identifiers pairwise through compare_identifier.
 */
#include "app/update/semver.h"

#include <limits>

namespace velmora {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This rejects any digit that would push the value past the 64-bit maximum. E.g.
    // "18446744073709551615" parses, but "18446744073709551616" fails at its last digit:
    // 1844674407370955161 exceeds (max − 6) / 10 = 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits dot-separated identifiers; none when one is empty or holds another character.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // An empty part catches "", a leading or trailing dot and "..".
    if (part.empty()) return std::nullopt;
    for (const char c : part) {
      if (!is_ident_char(c)) return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers rank below alphanumeric ones: "2" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // compare gives a negative, zero or positive int, which <=> 0 turns into an ordering. Byte order
  // puts "Beta" before "alpha".
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; std::is_neq(c)) return c;
  if (auto c = minor <=> other.minor; std::is_neq(c)) return c;
  if (auto c = patch <=> other.patch; std::is_neq(c)) return c;
  if (pre.empty() || other.pre.empty()) {
    // A release ranks above its pre-releases.
    return pre.empty() <=> other.pre.empty();
  }
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    if (auto c = compare_identifier(pre[i], other.pre[i]); std::is_neq(c)) return c;
  }
  // When all shared identifiers are equal, the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return pre.size() <=> other.pre.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut first, so a hyphen inside it ("1.0.0+build-5") is not taken as a
  // pre-release. Its numeric identifiers may keep leading zeros.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!split_identifiers(build)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Later hyphens stay inside identifiers: "1.0.0-x-y" gives the pre-release ["x-y"].
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      // Only all-digit identifiers are held to this rule: "01" fails, while "0a1" is alphanumeric
      // and passes.
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    }
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace velmora

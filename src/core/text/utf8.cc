/*
 * Checks, decodes, repairs, trims and encodes UTF-8 under one set of rules: lead bytes C2–DF,
 * E0–EF and F0–F4 only, with the second byte narrowed after E0, ED, F0 and F4 so that overlongs,
 * surrogates and values above U+10FFFF are refused. utf8_sequence_length measures one well-formed
 * sequence, and next_utf8_char and to_valid_utf8 use it first. When it gives 0 they fall back on
 * maximal_subpart to learn how many bytes one U+FFFD stands for. is_valid_utf8 repeats the same
 * checks inline over a whole buffer, and trim_unicode builds on next_utf8_char and
 * is_unicode_white_space.
 */
#include "core/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace velmora::text {

// Gives 0 for a stray continuation byte, C0, C1, F5–FF, a cut-off sequence or a bad second byte;
// for example E2 82 AC gives 3, while E0 80 80, an overlong, gives 0.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  // The bounds test inside cont keeps a short input from being read past its end.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    // Runs of ASCII, the bulk of most texts, are checked sixteen bytes at a time.
    while (end - p >= 16) {
      // The memcpy into integers avoids unaligned reads. A high bit set in any of the sixteen
      // bytes leaves this loop, and that stretch goes through the byte-by-byte checks below.
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      p += 16;
    }
    // The block loop may have used up the whole input, so the end is tested before *p is read.
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// How many bytes at the start of `s` form a prefix of a well-formed sequence (at least 1 when
// s[0] is a possible lead byte), as the Unicode "maximal subpart" rule counts them.
std::size_t maximal_subpart(std::string_view s) {
  // s[0] is read without a check, so callers pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Only the second byte gets the narrowed lo..hi range; later bytes need 80..BF. Example: F0 80
  // gives 1, since 80 is below 90; E2 82 41 gives 2, since 41 is no continuation byte.
  std::size_t n = 1;
  while (n < need && n < s.size()) {
    const auto b = static_cast<unsigned char>(s[n]);
    const unsigned char min = n == 1 ? lo : 0x80;
    const unsigned char max = n == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    ++n;
  }
  return n;
}

}  // namespace

Utf8Char next_utf8_char(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  // The length comes from maximal_subpart, so a caller that advances by it skips exactly the bytes
  // one U+FFFD replaces.
  if (n == 0) return {U'\uFFFD', maximal_subpart(s), false};
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  char32_t cp = 0;
  switch (n) {
    case 1: cp = b(0); break;
    // Example: C3 A9 gives (03 << 6) | 29 = E9, that is U+00E9.
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return {cp, n, true};
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes are copied directly, without measuring a sequence.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // One replacement character for each maximal ill-formed subpart.
    out += "\xEF\xBF\xBD";
    // Example: E2 82 41 becomes one U+FFFD for E2 82, and then 41 is kept as 'A'.
    i += maximal_subpart(bytes.substr(i));
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The ten spaces from U+2000 to U+200A are taken as a range rather than as single cases.
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Utf8Char c = next_utf8_char(s.substr(start));
    // An ill-formed byte decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!is_unicode_white_space(c.scalar)) break;
    start += c.length;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    // The end > start bound keeps this backward walk from reaching into the prefix already
    // trimmed.
    if (!is_unicode_white_space(next_utf8_char(s.substr(lead)).scalar)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

// The thresholds 80, 800 and 10000 choose 1 to 4 bytes; example: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace velmora::text

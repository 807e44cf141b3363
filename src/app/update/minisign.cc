/*
 * Parses minisign public-key and signature files into fixed-size byte arrays and checks a message
 * against them with libsodium's Ed25519. Each file may be given as plain text or as one Base64
 * line that wraps that text. Text is split by lines_of, and each Base64 line goes through
 * decode_base64, which demands an exact byte count. Then the two-byte algorithm tag is checked
 * before the key id, key or signatures are copied out. verify_minisign compares key ids first,
 * then checks the signature over the message (or its BLAKE2b hash), then the global signature over
 * the signature bytes plus the trusted comment. Decoding and verification both call sodium_ready
 * first, which initialises libsodium once.
 */
#include "app/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using Error = MinisignError;

std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// Every malformed-key path returns this same kind and text, so callers cannot tell which check
// failed.
std::unexpected<Error> malformed_key() { return fail(Error::Kind::kMalformed, "更新公钥格式无效"); }

std::unexpected<Error> malformed_signature() {
  return fail(Error::Kind::kMalformed, "更新包签名格式无效");
}

// The function-local static runs sodium_init exactly once, even across threads; a failure is kept,
// and later calls report false without retrying. sodium_init returns 1 when libsodium is already
// initialised, hence the >= 0 test.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard Base64 (with padding) that must fill exactly `size` bytes, nothing around it.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
  if (!sodium_ready() || text.empty()) return std::nullopt;
  // With size 0 the caller takes whatever length the text decodes to; text.size() bytes always
  // suffice, because four Base64 characters yield at most three bytes. With a nonzero size, input
  // that would decode longer has no room and fails in sodium_base642bin.
  std::vector<std::uint8_t> out(size == 0 ? text.size() : size);
  std::size_t length = 0;
  const char* end = nullptr;
  // Passing nullptr for the ignore set means no characters are skipped, so spaces or line breaks
  // inside the Base64 fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Because an end pointer is passed, decoding can stop early at a character it cannot use without
  // reporting failure; this rejects anything left over.
  if (end != text.data() + text.size()) return std::nullopt;
  // Shorter input decodes successfully but is caught here; e.g. a public key needs exactly 42
  // bytes, so a 39-byte result fails.
  if (size != 0 && length != size) return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a minisign file: split at line feeds, a carriage return before one dropped, one
// final line end allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Dropping one line feed lets "a\nb\n" give two lines. A second trailing feed leaves an empty
  // last line, which the callers' fixed line counts reject. Empty text yields one empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Copies exactly N bytes, so `from` must have that many; the offsets used below stay within the
// sizes decode_base64 enforced.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::copy(from, from + N, to.begin());
}

}  // namespace

// Bytes are read from last to first, so the last stored byte prints first: bytes 01 02 03 04 05 06
// 07 08 give "0807060504030201".
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0x0F];
  }
  return out;
}

std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  // The two-line form needs the untrusted comment first; a single line is taken as the bare Base64
  // key line. Any other line count fails.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return malformed_key();
  }
  // The 42 bytes are the "Ed" tag at 0–1, the key id at 2–9 and the key at 10–41, which the
  // offsets below follow.
  auto bytes = decode_base64(key_line, 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return malformed_key();
  MinisignPublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

std::expected<MinisignPublicKey, MinisignError> parse_wrapped_public_key(std::string_view base64) {
  // The decoded vector outlives the string_view made from it, because parsing finishes before
  // `text` goes out of scope.
  auto text = decode_base64(base64, 0);
  if (!text) return malformed_key();
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(text->data()),
                                                    text->size()));
}

std::expected<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return malformed_signature();
  }
  // The first line holds 74 bytes: the tag, the key id at offset 2 and the 64-byte signature at
  // offset 10. The last line must be exactly the 64-byte global signature.
  auto sig = decode_base64(lines[1], 2 + 8 + 64);
  auto global = decode_base64(lines[3], 64);
  if (!sig || !global) return malformed_signature();
  MinisignSignature out;
  const std::uint8_t a = (*sig)[0];
  const std::uint8_t b = (*sig)[1];
  if (a == 'E' && b == 'D') {
    out.prehashed = true;
  } else if (a == 'E' && b == 'd') {
    out.prehashed = false;
  } else {
    return malformed_signature();
  }
  copy_into(out.key_id, sig->data() + 2);
  copy_into(out.signature, sig->data() + 10);
  // Everything after the prefix is kept verbatim, trailing spaces included, since the global
  // signature covers exactly these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(out.global_signature, global->data());
  return out;
}

std::expected<MinisignSignature, MinisignError> parse_wrapped_signature(std::string_view base64) {
  auto text = decode_base64(base64, 0);
  if (!text) return malformed_signature();
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(text->data()),
                                                   text->size()));
}

std::expected<void, MinisignError> verify_minisign(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature,
                                                   std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return fail(Error::Kind::kBadSignature, "无法初始化签名校验");
  // The key ids are compared before any cryptography, so a file signed with another key gets its
  // own error kind naming both ids.
  if (signature.key_id != key.key_id) {
    return fail(Error::Kind::kKeyMismatch, "更新包的签名密钥（" + key_id_hex(signature.key_id) +
                                               "）不是内置的更新公钥（" + key_id_hex(key.key_id) +
                                               "）");
  }
  int verified = -1;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is an unkeyed BLAKE2b-512 hash (nullptr, 0 for
    // the key), matching the "ED" form.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                           message.size(), key.key.data());
  }
  if (verified != 0) return fail(Error::Kind::kBadSignature, "更新包签名校验失败");

  // The global message is the 64 signature bytes followed by the comment. It is checked only after
  // the main signature passed, so an altered comment gets a distinct error kind.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail(Error::Kind::kBadGlobalSignature, "更新包签名的可信注释校验失败");
  }
  return {};
}

// Only spaces and tabs separate words. E.g. "file:app.tar version:0.13.0" matches version
// "0.13.0", but "version:0.13.0-rc" does not; an empty version never matches.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kKey = "version:";
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    if (word.starts_with(kKey) && word.substr(kKey.size()) == version && !version.empty()) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    // The comment now starts with the separator, which the next find_first_not_of skips.
    comment.remove_prefix(end);
  }
  return false;
}

}  // namespace velmora

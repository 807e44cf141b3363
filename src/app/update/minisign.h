#pragma once

// Verification of minisign signatures (Ed25519, through libsodium).
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of the algorithm
// "Ed", the 8-byte key id and the 32-byte public key. A signature file is four lines: an
// untrusted comment, the Base64 of the algorithm ("ED": the signed message is the BLAKE2b-512
// hash of the file; "Ed": the legacy form, the file itself), the key id and the 64-byte
// signature, then "trusted comment: TEXT", then the Base64 of the global signature over the
// signature bytes followed by TEXT, which binds the trusted comment to the file.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Why a verification failed; `text` is what the user is shown.
struct MinisignError {
  enum class Kind { kMalformed, kKeyMismatch, kBadSignature, kBadGlobalSignature };
  Kind kind;
  std::string text;
};

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id);

// A public-key file's text, or the single Base64 line of its key.
std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text);
// The public-key file's text wrapped in Base64 as one line, as the updater settings hold it.
std::expected<MinisignPublicKey, MinisignError> parse_wrapped_public_key(std::string_view base64);

std::expected<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text);
// The signature file's text wrapped in Base64 as one line, as release manifests carry it.
std::expected<MinisignSignature, MinisignError> parse_wrapped_signature(std::string_view base64);

// Checks the key id, the signature over `message` (or over its BLAKE2b-512 hash for "ED") and
// the global signature over the trusted comment.
std::expected<void, MinisignError> verify_minisign(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature,
                                                   std::span<const std::uint8_t> message);

// True when the trusted comment names `version`: one of its tab- or space-separated words is
// exactly "version:" followed by it.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

}  // namespace velmora

#pragma once

// For the updater's tests: key pairs and signatures made at test time with Debian's `minisign`,
// install trees and release archives made with `tar`. Throws when a tool fails.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// `text` quoted for the shell.
std::string shell_quote(std::string_view text);

// Runs a shell command with no input and its output dropped; throws with the command when it
// fails.
void run_command(const std::string& command);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  std::string public_text() const;
  // The public-key file in Base64, as the updater settings hold it.
  std::string wrapped() const;
};

// A new unencrypted key pair in `dir`, files NAME.pub and NAME.key.
KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name);

// Signs `file` with the trusted comment `trusted`; answers the signature file's text (the
// prehashed form, or the legacy one).
std::string sign_file(const KeyPair& key, const std::filesystem::path& file,
                      const std::string& trusted, bool legacy = false);

// An install tree of `version`: a program that prints the version, the desktop entry and icon.
void make_tree(const std::filesystem::path& tree, const std::string& version);

// A release archive: `tree`'s contents under the top folder `top`, gzip-compressed tar.
void make_archive(const std::filesystem::path& tree, const std::string& top,
                  const std::filesystem::path& out);

// One member of a tar archive written header by header, for archives `tar` will not make.
struct TarMember {
  std::string name;
  char type = '0';  // '0' a file, '5' a folder, 'S' an old GNU sparse file
  unsigned mode = 0644;
  std::string data;  // the bytes stored in the archive
  // For 'S': where the stored bytes land in the file, and the file's length as the header
  // gives it (which may well be less).
  std::uint64_t sparse_offset = 0;
  std::uint64_t real_size = 0;
};

// A gzip-compressed tar archive of `members` (old GNU headers; a name longer than 99 bytes in a
// GNU long-name entry).
void make_tar_gz(const std::vector<TarMember>& members, const std::filesystem::path& out);

}  // namespace velmora::testing

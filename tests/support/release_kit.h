#pragma once

// Test support for the updater: key pairs and signatures made at test time with Debian's
// `minisign`, install trees and release archives made with `tar`.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::testkit {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view content, fs::perms perms = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(),
                                                                static_cast<std::streamsize>(content.size()));
  if (perms != fs::perms{}) fs::permissions(path, perms);
}

inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command; throws with the command when it fails.
inline void run(const std::string& command) {
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += kChars[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kChars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct KeyPair {
  fs::path public_file;
  fs::path secret_file;

  std::string public_text() const { return read_file(public_file); }
  // The public-key file in Base64, as the updater settings hold it.
  std::string wrapped() const { return base64(public_text()); }
};

// A new unencrypted key pair in `dir`, files NAME.pub and NAME.key.
inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  run("minisign -G -W -p " + quote(pair.public_file) + " -s " + quote(pair.secret_file));
  return pair;
}

// Signs `file`; answers the signature file's text (the prehashed form, or the legacy one).
inline std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted,
                        bool legacy = false) {
  const fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.secret_file) +
      " -m " + quote(file) + " -x " + quote(sig) + " -t " + quote(trusted));
  return read_file(sig);
}

// An install tree of `version`: a program that prints the version, the desktop entry and icon.
inline void make_tree(const fs::path& tree, const std::string& version) {
  write_file(tree / "bin/velmora", "#!/bin/sh\necho " + version + "\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                 fs::perms::others_read | fs::perms::others_exec);
  write_file(tree / "share/applications/net.orbenic.news.desktop",
             "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n"
             "Icon=net.orbenic.news\n");
  write_file(tree / "share/icons/hicolor/512x512/apps/net.orbenic.news.png", "png " + version);
}

// A release archive: `tree`'s contents under the top folder `top`, gzip-compressed tar.
inline void make_archive(const fs::path& tree, const std::string& top, const fs::path& out) {
  run("tar -czf " + quote(out) + " --transform " + quote("s,^\\.,"+ top + ",") + " -C " +
      quote(tree) + " .");
}

}  // namespace velmora::testkit

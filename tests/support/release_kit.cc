/*
 * Builds the updater tests' keys, signatures, install trees and release archives, mostly by
 * running shell tools. Every command is a string with each path or argument passed through
 * shell_quote, run by run_command, so each maker either finishes or throws. make_key_pair must run
 * before sign_file, which uses the secret file it names. make_tar_gz writes tar bytes itself: each
 * member becomes a 512-byte header from tar_header plus its data padded to 512 bytes, and the
 * whole image is handed to gzip.
 */
#include "support/release_kit.h"

#include <cstdlib>
#include <stdexcept>

#include "support/files.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// Inside single quotes the shell takes every byte literally. An embedded quote closes the quoting,
// adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run_command(const std::string& command) {
  // Input from /dev/null makes a tool that would prompt read end of input instead of waiting.
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

std::string base64(std::string_view bytes) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size avoids the unsigned wraparound that size - 2 would give for zero or one
  // byte. Each three bytes form 24 bits, split into four 6-bit indices.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += kChars[v & 63];
  }
  // One or two bytes are left, with the missing byte's bits taken as zero: "M" gives TQ== and "Ma"
  // gives TWE=.
  if (i < bytes.size()) {
    unsigned v = at(i) << 16;
    if (i + 1 < bytes.size()) v |= at(i + 1) << 8;
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kChars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string KeyPair::public_text() const { return read_file(public_file); }

std::string KeyPair::wrapped() const { return base64(public_text()); }

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  // -W leaves the secret key without a password, so minisign asks nothing.
  run_command("minisign -G -W -p " + shell_quote(pair.public_file.string()) + " -s " +
              shell_quote(pair.secret_file.string()));
  return pair;
}

std::string sign_file(const KeyPair& key, const fs::path& file, const std::string& trusted,
                      bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  // Removing any earlier signature means the text read back is the one this call wrote.
  fs::remove(sig);
  run_command("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
              shell_quote(key.secret_file.string()) + " -m " + shell_quote(file.string()) + " -x " +
              shell_quote(sig.string()) + " -t " + shell_quote(trusted));
  return read_file(sig);
}

void make_tree(const fs::path& tree, const std::string& version) {
  const fs::path program = tree / "bin/velmora";
  if (!write_file(program, "#!/bin/sh\necho " + version + "\n") ||
      !write_file(tree / "share/applications/net.orbenic.news.desktop",
                  "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n"
                  "Icon=net.orbenic.news\n") ||
      !write_file(tree / "share/icons/hicolor/512x512/apps/net.orbenic.news.png",
                  "png " + version)) {
    throw std::runtime_error("cannot write the tree " + tree.string());
  }
  using P = fs::perms;
  // Mode 0755, so the version script in the tree can be run.
  fs::permissions(program,
                  P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
}

void make_archive(const fs::path& tree, const std::string& top, const fs::path& out) {
  // The archive is made from "." inside the tree, so every member path starts with "."; the
  // transform swaps that for `top`, turning ./bin/velmora into top/bin/velmora.
  run_command("tar -czf " + shell_quote(out.string()) + " --transform " +
              shell_quote("s,^\\.," + top + ",") + " -C " + shell_quote(tree.string()) + " .");
}

namespace {

// A number in a header field: octal digits then a NUL, as wide as the field allows.
void put_octal(std::string& header, std::size_t at, std::size_t width, std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  // Digits are zero-padded to width - 1, so mode 0644 in an 8-byte field becomes 0000644.
  if (digits.size() > width - 1) throw std::runtime_error("tar field too narrow");
  digits.insert(0, width - 1 - digits.size(), '0');
  // Only width - 1 bytes are replaced. The terminating byte is whatever the header already holds
  // there, which is the zero fill for ordinary fields.
  header.replace(at, width - 1, digits);
}

std::string tar_header(const TarMember& m) {
  std::string h(512, '\0');
  if (m.name.size() > 99) throw std::runtime_error("tar name too long: " + m.name);
  h.replace(0, m.name.size(), m.name);
  put_octal(h, 100, 8, m.mode);
  put_octal(h, 108, 8, 0);
  put_octal(h, 116, 8, 0);
  put_octal(h, 124, 12, m.data.size());
  put_octal(h, 136, 12, 0);
  h[156] = m.type;
  h.replace(257, 8, std::string("ustar  \0", 8));
  // An old GNU sparse member: the first sparse map entry (offset, then stored length) and the
  // file's real size.
  if (m.type == 'S') {
    put_octal(h, 386, 12, m.sparse_offset);
    put_octal(h, 398, 12, m.data.size());
    put_octal(h, 483, 12, m.real_size);
  }
  // The checksum is summed with its own field counted as eight spaces. The largest sum, 512 × 255
  // = 130560, is 377000 in octal and fits the six digits.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  put_octal(h, 148, 7, sum);
  return h;
}

}  // namespace

void make_tar_gz(const std::vector<TarMember>& members, const fs::path& out) {
  std::string tar;
  const auto add = [&tar](const TarMember& m) {
    tar += tar_header(m);
    tar += m.data;
    // Pads to the next 512-byte boundary: 1000 bytes get 24, and 512 bytes get none.
    tar.append((512 - m.data.size() % 512) % 512, '\0');
  };
  for (const TarMember& m : members) {
    if (m.name.size() <= 99) {
      add(m);
      continue;
    }
    // A longer name goes ahead of its member in a GNU long-name entry.
    add(TarMember{.name = "././@LongLink", .type = 'L', .data = m.name + '\0'});
    TarMember cut = m;
    cut.name.resize(99);
    add(cut);
  }
  // Two zero blocks end a tar archive.
  tar.append(1024, '\0');
  const fs::path raw = out.string() + ".raw";
  if (!write_file(raw, tar)) throw std::runtime_error("cannot write " + raw.string());
  // -n leaves out the name and time stamp, so the same members give the same bytes. gzip replaces
  // raw with raw.gz, which is then moved to out.
  run_command("gzip -n -f " + shell_quote(raw.string()));
  fs::rename(raw.string() + ".gz", out);
}

}  // namespace velmora::testing

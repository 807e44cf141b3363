// The signature check against signatures made by Debian's minisign at test time.

#include "app/update/minisign.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/release_kit.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;

// A view over the string's bytes for the verifier; it stays valid only while s is alive and
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits on '\n' without keeping the separators, and a final newline adds no empty line. So
// "a\nb\n" and "a\nb" both give {"a","b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Replaces line `index` (0-based) of a signature file's text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  // at throws std::out_of_range for an index past the last line; the output ends every line, the
  // last included, with a newline.
  std::vector<std::string> lines = lines_of(text);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MinisignTest : public ::testing::Test {
 protected:
  // Key pairs, payload and file are made once and shared by every test in the suite. The statics
  // are raw pointers so they can be created here and destroyed in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    ours_ = new KeyPair(testing::make_key_pair(dir_->root(), "ours"));
    theirs_ = new KeyPair(testing::make_key_pair(dir_->root(), "theirs"));
    // The fixed seed makes the 200,000-byte payload identical on every run; each byte is the low
    // eight bits of one draw.
    std::mt19937 engine(7);
    payload_ = new std::string;
    for (int i = 0; i < 200'000; ++i) *payload_ += static_cast<char>(engine() & 0xFF);
    file_ = dir_->root() / "release.tar.gz";
    testing::write_file(file_, *payload_);
  }
  static void TearDownTestSuite() {
    // Deletes in the reverse order of creation, the directory last.
    delete payload_;
    delete theirs_;
    delete ours_;
    delete dir_;
  }

  // EXPECT_TRUE records a parse failure but lets the test go on with a default key, which then
  // fails verification.
  static MinisignPublicKey key(const KeyPair& pair) {
    auto parsed = parse_minisign_public_key(pair.public_text());
    EXPECT_TRUE(parsed);
    return parsed.value_or(MinisignPublicKey{});
  }

  // Verifies `sig_text` over `message` with our key: the error kind, or none when it verifies.
  static std::optional<MinisignError::Kind> outcome(const std::string& sig_text,
                                                    const std::string& message) {
    // Parse errors are reported before any verification, so a case yields the kind of the first
    // step that fails.
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return sig.error().kind;
    auto verified = verify_minisign(key(*ours_), *sig, bytes_of(message));
    if (!verified) return verified.error().kind;
    return std::nullopt;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline KeyPair* ours_ = nullptr;
  static inline KeyPair* theirs_ = nullptr;
  static inline std::string* payload_ = nullptr;
  static inline fs::path file_;
};

TEST_F(MinisignTest, VerifiesOnlyWhatOurKeySigned) {
  using Kind = MinisignError::Kind;
  const std::string comment = "timestamp:1700000000\tfile:release.tar.gz\tversion:0.13.0";
  const std::string good = testing::sign_file(*ours_, file_, comment);
  const std::string legacy = testing::sign_file(*ours_, file_, comment, /*legacy=*/true);
  const std::string foreign = testing::sign_file(*theirs_, file_, comment);
  std::string tampered = *payload_;
  // Flips the lowest bit of the middle byte, index 100,000, so the length stays and only the
  // content differs.
  tampered[tampered.size() / 2] ^= 0x01;

  // Their signature carrying our key id: the id alone must not let it through.
  auto forged = parse_minisign_signature(foreign);
  ASSERT_TRUE(forged);
  // forged keeps their signature bytes under our key id. It therefore passes the key id match and
  // must fail on the signature itself, kBadSignature rather than kKeyMismatch.
  forged->key_id = key(*ours_).key_id;

  // A trusted comment changed after signing (here: to name another version).
  const std::string edited = with_line(good, 2, "trusted comment: version:9.9.9");
  // A global signature from another signature file.
  const std::string other_comment = testing::sign_file(*ours_, file_, "version:0.13.1");
  // Index 3 is a signature file's global signature. This one is ours over the same file but with
  // another trusted comment, so only the global check can catch the swap.
  const std::string swapped_global = with_line(good, 3, lines_of(other_comment).at(3));

  struct Case {
    const char* name;
    std::string sig;
    std::string message;
    std::optional<Kind> expected;
  };
  // A changed or empty message gives kBadSignature, and a signature by their key gives
  // kKeyMismatch. A trusted comment that no longer matches its global signature gives
  // kBadGlobalSignature even though the file bytes are intact.
  const Case cases[] = {
      {"valid, prehashed", good, *payload_, std::nullopt},
      {"valid, legacy form", legacy, *payload_, std::nullopt},
      {"tampered file", good, tampered, Kind::kBadSignature},
      {"tampered file, legacy form", legacy, tampered, Kind::kBadSignature},
      {"another key", foreign, *payload_, Kind::kKeyMismatch},
      {"edited trusted comment", edited, *payload_, Kind::kBadGlobalSignature},
      {"global signature of another file", swapped_global, *payload_, Kind::kBadGlobalSignature},
      {"empty file", good, "", Kind::kBadSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.sig, c.message), c.expected) << c.name;
  }
  auto forged_result = verify_minisign(key(*ours_), *forged, bytes_of(*payload_));
  ASSERT_FALSE(forged_result);
  EXPECT_EQ(forged_result.error().kind, Kind::kBadSignature);

  // prehashed tells the two signature forms apart, and trusted_comment is the text after its
  // prefix, equal to what was signed.
  auto parsed_good = parse_minisign_signature(good);
  auto parsed_legacy = parse_minisign_signature(legacy);
  ASSERT_TRUE(parsed_good && parsed_legacy);
  EXPECT_TRUE(parsed_good->prehashed);
  EXPECT_FALSE(parsed_legacy->prehashed);
  EXPECT_EQ(parsed_good->trusted_comment, comment);
}

TEST_F(MinisignTest, ReadsTheWrappedFormsOfKeyAndSignature) {
  const std::string sig_text = testing::sign_file(*ours_, file_, "version:1.0.0");
  auto wrapped_key = parse_wrapped_public_key(ours_->wrapped());
  // The wrapped signature is the whole signature file's text in Base64; paired with the wrapped
  // key it must still verify.
  auto wrapped_sig = parse_wrapped_signature(testing::base64(sig_text));
  ASSERT_TRUE(wrapped_key && wrapped_sig);
  EXPECT_TRUE(verify_minisign(*wrapped_key, *wrapped_sig, bytes_of(*payload_)));
  // The key id as minisign's own files name it.
  // minisign writes the id without leading zeros.
  const std::string id_hex = key_id_hex(wrapped_key->key_id);
  // An all-zero id leaves nothing after stripping zeros, so "0" is searched for instead.
  const std::size_t first = id_hex.find_first_not_of('0');
  EXPECT_NE(ours_->public_text().find(first == std::string::npos ? "0" : id_hex.substr(first)),
            std::string::npos)
      << id_hex << "\n"
      << ours_->public_text();
  // The key line alone, as minisign -P takes it.
  const std::string text = ours_->public_text();
  // Everything after the first newline is the Base64 key line; the parser must accept a key
  // without its comment line.
  const std::string key_line = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(parse_minisign_public_key(key_line));
}

TEST_F(MinisignTest, RefusesMalformedFiles) {
  const std::string good = testing::sign_file(*ours_, file_, "version:1.0.0");
  const std::string sig_line = lines_of(good).at(1);
  // 74 bytes is the decoded length of a signature line (two algorithm bytes, an eight-byte key id
  // and a 64-byte signature), so only the algorithm prefix is wrong.
  std::string other_algorithm = testing::base64("Xy" + std::string(72, 'a'));
  const std::string pub = ours_->public_text();
  struct Case {
    const char* name;
    std::string text;
  };
  // Each must fail as kMalformed: "three lines" cuts the final line and its newline, the comment
  // cases lose their required prefixes, and "five lines" appends one line.
  const Case signatures[] = {
      {"empty", ""},
      {"three lines", good.substr(0, good.size() - lines_of(good)[3].size() - 1)},
      {"no untrusted comment", with_line(good, 0, "comment: x")},
      {"no trusted comment", with_line(good, 2, "comment: version:1.0.0")},
      {"short signature", with_line(good, 1, sig_line.substr(0, sig_line.size() - 4))},
      {"signature with spaces", with_line(good, 1, " " + sig_line)},
      {"unknown algorithm", with_line(good, 1, other_algorithm)},
      {"global signature not Base64", with_line(good, 3, "!!!!")},
      {"five lines", good + "extra\n"},
  };
  for (const Case& c : signatures) {
    auto parsed = parse_minisign_signature(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, MinisignError::Kind::kMalformed) << c.name;
  }
  // Keys are refused for a third line, a first line without the untrusted comment prefix, a
  // signature blob of the wrong length, and a 42-byte blob whose algorithm bytes are not accepted
  // for a key.
  const Case keys[] = {
      {"empty", ""},
      {"three lines", pub + "x\n"},
      {"no comment", "comment\n" + pub.substr(pub.find('\n') + 1)},
      {"a signature line", "untrusted comment: k\n" + sig_line + "\n"},
      {"legacy algorithm bytes",
       "untrusted comment: k\n" + testing::base64("ED" + std::string(40, 'k'))},
  };
  for (const Case& c : keys) {
    EXPECT_FALSE(parse_minisign_public_key(c.text)) << c.name;
  }
  EXPECT_FALSE(parse_wrapped_public_key("not base64 at all"));
  // Valid Base64 that does not decode to a signature file is refused too.
  EXPECT_FALSE(parse_wrapped_signature(testing::base64("garbage")));
}

// As these cases show, the version must follow "version:" directly and match as a whole word,
// ending at the comment's end or at a space or tab. A longer word such as xversion, a longer
// version, an -rc.1 suffix or a version inside a file name does not count, and an empty version
// never matches.
TEST(TrustedComment, MustNameTheVersionAsOneWord) {
  struct Case {
    const char* comment;
    const char* version;
    bool names;
  };
  const Case cases[] = {
      {"version:0.13.0", "0.13.0", true},
      {"timestamp:1700000000\tfile:velmora.tar.gz\tversion:0.13.0", "0.13.0", true},
      {"file:a version:0.13.0 other:x", "0.13.0", true},
      {"version:0.13.0", "0.13.1", false},
      {"version:0.13.01", "0.13.0", false},
      {"version:0.13.0-rc.1", "0.13.0", false},
      {"xversion:0.13.0", "0.13.0", false},
      {"version: 0.13.0", "0.13.0", false},
      {"timestamp:1\tfile:velmora-0.13.0.tar.gz", "0.13.0", false},
      {"", "0.13.0", false},
      {"version:", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trusted_comment_names_version(c.comment, c.version), c.names)
        << '"' << c.comment << "\" / " << c.version;
  }
}

}  // namespace
}  // namespace velmora

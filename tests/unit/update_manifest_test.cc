/*
 * Checks read_release_manifest, which turns update-manifest JSON text into a result that holds
 * either the parsed fields or an error message. One test reads a full manifest in which unknown
 * keys are passed over. In that manifest the windows-x86_64 entry has a numeric url and raises no
 * error, while the linux-x86_64 entry is the one expected. Another test shows that null optional
 * fields read as absent. A table of malformed inputs must each fail with an exact message.
 */
#include "app/update/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The notes mix non-ASCII text with an escaped newline, and "extra" nests arrays, objects and
// null, so the reader must skip unknown values of any shape.
constexpr const char* kFull = R"({
  "version": "0.13.0",
  "notes": "- 新功能\n- 修复",
  "pub_date": "2025-03-01T08:00:00Z",
  "platforms": {
    "windows-x86_64": {"url": 7},
    "linux-x86_64": {"url": "https://example.org/v.tar.gz", "signature": "c2ln", "size": 3}
  },
  "extra": {"nested": [1, 2, {"a": null}]}
})";

TEST(ReleaseManifest, ReadsTheFieldsAndSkipsUnknownOnes) {
  auto m = read_release_manifest(kFull);
  // ASSERT stops before m is dereferenced on failure and prints the parser's error text.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.13.0");
  // The version is kept twice: as the raw text and as the value parse_semver gives for that same
  // text.
  EXPECT_EQ(m->semver, *parse_semver("0.13.0"));
  EXPECT_EQ(m->notes, "- 新功能\n- 修复");
  EXPECT_EQ(m->pub_date, "2025-03-01T08:00:00Z");
  // The entry is optional and is checked before it is dereferenced.
  ASSERT_TRUE(m->entry);
  EXPECT_EQ(m->entry->url, "https://example.org/v.tar.gz");
  EXPECT_EQ(m->entry->signature, "c2ln");
}

TEST(ReleaseManifest, OptionalPartsMayBeAbsentOrNull) {
  auto m =
      read_release_manifest(R"({"version":"1.0.0","notes":null,"pub_date":null,"platforms":{}})");
  ASSERT_TRUE(m) << m.error();
  // A JSON null gives the same empty optional as an absent key would.
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  EXPECT_FALSE(m->entry);  // another platform's release only
  // A date is passed on as given, even one that does not parse as a date.
  auto odd = read_release_manifest(R"({"version":"1.0.0","pub_date":"soon","platforms":{}})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->pub_date, "soon");
}

TEST(ReleaseManifest, NamesWhatIsWrong) {
  // A valid linux-x86_64 member, written twice below to build the duplicate-platform case.
  const std::string entry = R"("linux-x86_64":{"url":"https://e.org/a","signature":"s"})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Empty text, an array and a bare string share one message, separate from unparseable text. A
  // raw 0xFF byte inside a string counts as invalid JSON. An empty url counts as missing.
  // Duplicate keys are named without their path, while type errors inside a platform carry the
  // full dotted path.
  const Case cases[] = {
      {"", "不是 JSON 对象"},
      {"[]", "不是 JSON 对象"},
      {R"("1.0.0")", "不是 JSON 对象"},
      {R"({"version":"1.0.0","platforms":{}} x)", "不是有效的 JSON"},
      {R"({"version":"1.0.0","platforms":{},})", "不是有效的 JSON"},
      {R"({"version":"1.0.0",'platforms':{}})", "不是有效的 JSON"},
      {"{\"version\":\"1.0.0\",\"notes\":\"\xff\",\"platforms\":{}}", "不是有效的 JSON"},
      {R"({"platforms":{}})", "缺少 version"},
      {R"({"version":null,"platforms":{}})", "version 不是文本"},
      {R"({"version":100,"platforms":{}})", "version 不是文本"},
      {R"({"version":"v1.0.0","platforms":{}})", "version 不是语义化版本（v1.0.0）"},
      {R"({"version":"1.0","platforms":{}})", "version 不是语义化版本（1.0）"},
      {R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "重复的键 version"},
      {R"({"version":"1.0.0","notes":["a"],"platforms":{}})", "notes 不是文本"},
      {R"({"version":"1.0.0","pub_date":1,"platforms":{}})", "pub_date 不是文本"},
      {R"({"version":"1.0.0"})", "缺少 platforms"},
      {R"({"version":"1.0.0","platforms":[]})", "platforms 不是对象"},
      {R"({"version":"1.0.0","platforms":{)" + entry + "," + entry + "}}", "重复的键 linux-x86_64"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://e.org/a"}})",
       "platforms.linux-x86_64 不是对象"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "platforms.linux-x86_64 缺少 url"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"","signature":"s"}}})",
       "platforms.linux-x86_64 缺少 url"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://e.org/a"}}})",
       "platforms.linux-x86_64 缺少 signature"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
       "platforms.linux-x86_64.url 不是文本"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","url":"u","signature":"s"}}})",
       "重复的键 url"},
  };
  for (const Case& c : cases) {
    auto m = read_release_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    // Every message shares one prefix, so each row lists only the part after it, and the input is
    // streamed so a failing row can be identified.
    EXPECT_EQ(m.error(), "更新清单无效：" + c.error) << c.text;
  }
}

}  // namespace
}  // namespace velmora

/*
 * Tests header reading and storage for the picture cache. read_freshness turns an answer's headers
 * into a Freshness, judged against the fixed instant kNow: whether it may be stored, how long it
 * stays fresh, and which validators it keeps. PictureCache then holds answers under a byte budget,
 * choosing what to keep by that Freshness and evicting the least recently used entry first.
 * refresh renews a kept entry's lifetime without replacing its answer.
 */
#include "desktop/picture_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// 2024-05-01 12:00:00 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1714564800);

// max-age wins over Expires and loses the Age already spent: 600 minus 100 gives 500s, and 60
// minus 100 stops at 0s. Last-Modified ten hours before Date gives a tenth, 3600s, capped at a
// day. Any lifetime is capped at a year, 31536000s.
TEST(ReadFreshness, FollowsWhatTheServerSaysOfTheAnswersLife) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    bool storable;
    seconds lifetime;
    bool validators;
  };
  const Case cases[] = {
      {"max-age", {{"Cache-Control", "public, max-age=86400"}}, true, 86400s, false},
      {"max-age against Expires",
       {{"cache-control", "max-age=60"}, {"Expires", "Thu, 01 May 2025 12:00:00 GMT"}},
       true,
       60s,
       false},
      {"max-age less the time in caches on the way",
       {{"Cache-Control", "max-age=600"}, {"Age", "100"}},
       true,
       500s,
       false},
      {"older than its max-age",
       {{"Cache-Control", "max-age=60"}, {"Age", "100"}},
       true,
       0s,
       false},
      {"no-store",
       {{"Cache-Control", "no-store, max-age=600"}, {"ETag", "\"a\""}},
       false,
       0s,
       true},
      {"no-cache keeps the validators",
       {{"Cache-Control", "no-cache"}, {"ETag", "\"a\""}},
       true,
       0s,
       true},
      {"a malformed max-age", {{"Cache-Control", "max-age=soon"}}, true, 0s, false},
      {"a quoted max-age", {{"Cache-Control", "max-age=\"30\""}}, true, 30s, false},
      {"Expires against Date",
       {{"Date", "Wed, 01 May 2024 12:00:00 GMT"}, {"Expires", "Wed, 01 May 2024 13:00:00 GMT"}},
       true,
       3600s,
       false},
      {"Expires without Date", {{"Expires", "Wed, 01 May 2024 12:10:00 GMT"}}, true, 600s, false},
      {"Expires in the past", {{"Expires", "Wed, 01 May 2024 11:00:00 GMT"}}, true, 0s, false},
      {"Expires malformed", {{"Expires", "0"}, {"ETag", "W/\"b\""}}, true, 0s, true},
      {"a tenth of the time since it changed",
       {{"Date", "Wed, 01 May 2024 12:00:00 GMT"},
        {"Last-Modified", "Wed, 01 May 2024 02:00:00 GMT"}},
       true,
       3600s,
       true},
      {"at most a day of it",
       {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       true,
       86400s,
       true},
      {"nothing said", {{"Content-Type", "image/png"}}, true, 0s, false},
      // Far dates: held as long as max-age may be, and counted past 2262.
      {"Expires a decade on",
       {{"Date", "Wed, 01 May 2024 12:00:00 GMT"}, {"Expires", "Mon, 01 May 2034 12:00:00 GMT"}},
       true,
       31536000s,
       false},
      {"Expires after 2262",
       {{"Date", "Wed, 01 May 2024 12:00:00 GMT"}, {"Expires", "Sat, 01 May 2300 12:00:00 GMT"}},
       true,
       31536000s,
       false},
      {"Date after 2262, Expires before it",
       {{"Date", "Sat, 01 May 2300 12:00:00 GMT"}, {"Expires", "Thu, 01 May 2025 12:00:00 GMT"}},
       true,
       0s,
       false},
      {"Date after 2262, Last-Modified before it",
       {{"Date", "Sat, 01 May 2300 12:00:00 GMT"},
        {"Last-Modified", "Wed, 01 May 2024 02:00:00 GMT"}},
       true,
       86400s,
       true},
      {"Last-Modified after 2262",
       {{"Date", "Wed, 01 May 2024 12:00:00 GMT"},
        {"Last-Modified", "Sat, 01 May 2300 12:00:00 GMT"}},
       true,
       0s,
       true},
  };
  // Without a Date header, Expires is measured from kNow, so 12:10 against 12:00 gives the 600s
  // expected.
  for (const Case& c : cases) {
    const Freshness f = read_freshness(c.headers, kNow);
    EXPECT_EQ(f.storable, c.storable) << c.name;
    EXPECT_EQ(f.lifetime, c.lifetime) << c.name;
    EXPECT_EQ(f.has_validators(), c.validators) << c.name;
  }
}

// A validator is sent back as a request header: one that is not a valid header value is not
// kept, or the picture would fail for good once stale.
TEST(ReadFreshness, KeepsOnlyValidatorsThatCanBeSentBack) {
  // A validator is trimmed of surrounding spaces. CR, LF, NUL or DEL drops that validator alone
  // while the other is kept, and a tab inside one is allowed.
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
  };
  const std::string date = "Wed, 01 May 2024 02:00:00 GMT";
  const Case cases[] = {
      {"both", {{"ETag", " \"a1\" "}, {"Last-Modified", date}}, "\"a1\"", date},
      {"a weak tag", {{"ETag", "W/\"b\""}}, "W/\"b\"", std::nullopt},
      {"empty ones", {{"ETag", " "}, {"Last-Modified", ""}}, std::nullopt, std::nullopt},
      {"a line break in the tag",
       {{"ETag", "\"a\"\r\nX-Injected: 1"}, {"Last-Modified", date}},
       std::nullopt,
       date},
      {"a control byte in the tag",
       {{"ETag", std::string("\"a\0b\"", 5)}},
       std::nullopt,
       std::nullopt},
      {"DEL in the date",
       {{"ETag", "\"c\""}, {"Last-Modified", date + "\x7f"}},
       "\"c\"",
       std::nullopt},
      {"a tab within the tag", {{"ETag", "\"a\tb\""}}, "\"a\tb\"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Freshness f = read_freshness(c.headers, kNow);
    EXPECT_EQ(f.etag, c.etag) << c.name;
    EXPECT_EQ(f.last_modified, c.last_modified) << c.name;
  }
}

// Sets only the lifetime and the ETag, so every other field keeps the Freshness default; these
// entries are stored, so the default must be storable.
Freshness fresh_for(seconds lifetime, std::optional<std::string> etag = std::nullopt) {
  Freshness out;
  out.lifetime = lifetime;
  out.etag = std::move(etag);
  return out;
}

TEST(PictureCache, KeepsWhatMayBeUsedAgainWithinItsBytesLatestUsedLast) {
  const auto now = std::chrono::steady_clock::now();
  const Freshness hour = fresh_for(3600s);
  const Freshness validated = fresh_for(0s, "\"v\"");
  Freshness forbidden = hour;
  forbidden.storable = false;
  // A 400-byte budget; the "huge" case shows that 100 bytes, a quarter, is accepted and 101 is
  // refused.
  PictureCache<std::string> cache(400);
  cache.store("a", "A", 100, hour, now);
  cache.store("b", "B", 100, validated, now);
  cache.store("never", "N", 10, Freshness{}, now);  // nothing to reuse it by
  cache.store("forbidden", "F", 10, forbidden, now);
  cache.store("huge", "H", 101, hour, now);  // over a quarter
  // "b" is kept though never fresh, because its ETag lets it be revalidated; "never" has neither
  // lifetime nor validator and is dropped.
  EXPECT_TRUE(cache.find("a")->fresh(now));
  EXPECT_FALSE(cache.find("b")->fresh(now));
  EXPECT_FALSE(cache.find("never"));
  EXPECT_FALSE(cache.find("forbidden"));
  EXPECT_FALSE(cache.find("huge"));
  // Only "a" and "b" were kept, at 100 bytes each.
  EXPECT_EQ(cache.bytes(), 200u);

  // "a" was used after "b": "b" goes first.
  cache.find("a");
  // "c" and "d" fill the budget to 400; "e" would make 500, so "b", the entry used longest ago, is
  // evicted.
  cache.store("c", "C", 100, hour, now);
  cache.store("d", "D", 100, hour, now);
  cache.store("e", "E", 100, hour, now);
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("a"));
  EXPECT_LE(cache.bytes(), 400u);
  // Freshness ends at exactly store time plus lifetime, so at 3600s the entry is stale.
  EXPECT_FALSE(cache.find("a")->fresh(now + 3600s));

  // Said to be the same again: fresh for the new lifetime, with the kept picture.
  cache.store("f", "F", 50, fresh_for(0s, "\"1\""), now);
  // The new Freshness has no ETag, yet the stored "\"1\"" survives, as does the answer "F".
  cache.refresh("f", fresh_for(60s), now);
  const auto f = cache.find("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->answer, "F");
  // The new 60s lifetime counts from the refresh time, so the entry is still fresh at 59s.
  EXPECT_TRUE(f->fresh(now + 59s));
  EXPECT_EQ(f->freshness.etag, "\"1\"");
}

}  // namespace
}  // namespace velmora::desktop

/*
 * Checks parse_semver against the semantic versioning grammar and its precedence rules: which
 * strings parse, what fields a parsed version holds, and how < and == order versions.
 */
#include "app/update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(SemVer, ReadsTheGrammarExactly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Leading zeros are refused in the three core numbers and in numeric pre-release identifiers, as
  // are a v prefix, surrounding spaces and empty identifiers. 18446744073709551615 parses and one
  // more does not, so core numbers are 64-bit unsigned.
  const Case cases[] = {
      {"0.12.2", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"-1.2.3", false},
      {"1.2.-3", false},
      {"1..3", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-+b", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a$", false},
      {"1.2.3+b..c", false},
      {"18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
  // pre is split on dots into identifiers, while build is kept whole without its plus sign.
  const auto v = parse_semver("10.20.30-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::vector<std::string> chain = {
      "0.9.99",     "0.12.2",       "0.12.10",       "0.13.0-rc.1",
      "0.13.0",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.1",        "1.1.0",         "2.0.0",
      "10.0.0",
  };
  // Every ordered pair is compared, equal indices included, so both < and == are checked: 17
  // versions give 289 pairs.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const auto a = parse_semver(chain[i]);
      const auto b = parse_semver(chain[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a < *b, i < j) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(*a == *b, i == j) << chain[i] << " vs " << chain[j];
    }
  }
  // Build metadata plays no part; a numeric identifier ranks below text.
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
  // A purely numeric identifier ranks below any identifier with letters or hyphens.
  EXPECT_LT(*parse_semver("1.0.0-999"), *parse_semver("1.0.0-a"));
  // Numeric identifiers compare as numbers, so 2 ranks below 10 though "10" sorts first as text.
  EXPECT_LT(*parse_semver("1.0.0-2"), *parse_semver("1.0.0-10"));
}

}  // namespace
}  // namespace velmora

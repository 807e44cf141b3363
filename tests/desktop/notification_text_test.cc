/*
 * Checks the three text helpers a notification passes through. notification_body_markup escapes
 * markup characters. notification_drawn_text caps runs of joining characters, direction controls
 * and length, and drops invalid UTF-8. notification_click_payload builds the JSON a click sends.
 * The click test also checks each payload against the page contract for every window that may
 * receive it. Expected values use the header's limit constants, so the cases follow those bounds.
 */
#include "desktop/notification_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/page_contract.h"

namespace velmora::desktop {
namespace {

TEST(NotificationBodyMarkup, WritesMarkupCharactersAsEntities) {
  // Only <, > and & are replaced; quotes stay as they are, as the last case shows.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"新消息：今天 3 点开会", "新消息：今天 3 点开会"},
      {"<b>粗体</b> & more", "&lt;b&gt;粗体&lt;/b&gt; &amp; more"},
      {"<a href=\"https://evil.example\">点这里</a>",
       "&lt;a href=\"https://evil.example\"&gt;点这里&lt;/a&gt;"},
      {"<img src=\"file:///etc/passwd\"/>", "&lt;img src=\"file:///etc/passwd\"/&gt;"},
      // An entity already in the text stays text rather than becoming its character.
      {"&lt;b&gt;", "&amp;lt;b&amp;gt;"},
      {"a < b > c", "a &lt; b &gt; c"},
      {"quotes \" and ' stay", "quotes \" and ' stay"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(notification_body_markup(text), want) << text;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What a notification server is given to draw: runs of joining characters, direction controls
// and the length bounded, whatever the page sent.
TEST(NotificationDrawnText, BoundsWhatShapingCosts) {
  const std::string acute = "\u0301";
  const std::string rlo = "\u202e";
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string want;
  };
  // "marks and joiners" counts each accent and zero-width joiner as two joiners, so 50 pairs are
  // cut to kMaxJoiners / 2 pairs. Past the direction-control bound every override is dropped, not
  // just the excess. Six characters over a bound of five keep five and add an ellipsis. In the
  // invalid case, the stray bytes and the truncated final sequence are removed, leaving "ab".
  const Case cases[] = {
      {"plain", "新消息：今天 3 点开会", 256, "新消息：今天 3 点开会"},
      {"Thai marks", "กิ่ง", 256, "กิ่ง"},
      {"run at the bound", "a" + repeat(acute, kMaxJoiners) + "b", 256,
       "a" + repeat(acute, kMaxJoiners) + "b"},
      {"100,000 marks on one letter", "Z" + repeat(acute, 100000), 256,
       "Z" + repeat(acute, kMaxJoiners)},
      {"marks and joiners", "x" + repeat(acute + "\u200d", 50), 256,
       "x" + repeat(acute + "\u200d", kMaxJoiners / 2)},
      {"emoji modifiers", "\U0001F44D" + repeat("\U0001F3FB", 40), 256,
       "\U0001F44D" + repeat("\U0001F3FB", kMaxJoiners)},
      {"direction controls at the bound", repeat("a" + rlo, kMaxDirectionControls), 4000,
       repeat("a" + rlo, kMaxDirectionControls)},
      {"direction controls past the bound", repeat("a" + rlo, 1000), 4000, repeat("a", 1000)},
      {"100,000 overrides in a title", "标" + repeat(rlo, 100000) + "题", kNotificationTitleChars,
       "标题"},
      {"at the length", repeat("字", 5), 5, repeat("字", 5)},
      {"past the length", repeat("字", 6), 5, repeat("字", 5) + ellipsis},
      {"invalid UTF-8",
       "a\xff\xfe"
       "b\xe4\xb8",
       256, "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notification_drawn_text(c.text, c.max_chars), c.want) << c.name;
}

// The click goes to the window that asked for the notification, with the tag it gave.
TEST(NotificationClickPayload, CarriesTheTagAsTheContractLists) {
  // The tags cover an absent tag, a plain one, and one whose quote and newline need JSON escaping.
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>(), std::optional<std::string>("m-1"),
        std::optional<std::string>("say \"hi\"\n")}) {
    // Parsing the result back proves it is valid JSON; ordered_json keeps key order for the
    // comparison.
    const auto payload = nlohmann::ordered_json::parse(notification_click_payload(tag));
    EXPECT_EQ(payload,
              (nlohmann::ordered_json{{"tag", tag ? nlohmann::ordered_json(*tag) : nullptr}}));
    for (const char* window : {"main", "bubble", "bubble-toast"}) {
      // event_misfit returns an empty string when the payload fits the contract for that event and
      // window.
      EXPECT_EQ(testing::event_misfit("notification:click", window, payload), "");
    }
  }
}

}  // namespace
}  // namespace velmora::desktop

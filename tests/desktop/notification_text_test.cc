#include "desktop/notification_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/page_contract.h"

namespace velmora::desktop {
namespace {

TEST(NotificationBodyMarkup, WritesMarkupCharactersAsEntities) {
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

// The click goes to the window that asked for the notification, with the tag it gave.
TEST(NotificationClickPayload, CarriesTheTagAsTheContractLists) {
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>(), std::optional<std::string>("m-1"),
        std::optional<std::string>("say \"hi\"\n")}) {
    const auto payload = nlohmann::ordered_json::parse(notification_click_payload(tag));
    EXPECT_EQ(payload,
              (nlohmann::ordered_json{{"tag", tag ? nlohmann::ordered_json(*tag) : nullptr}}));
    for (const char* window : {"main", "bubble", "bubble-toast"}) {
      EXPECT_EQ(testing::event_misfit("notification:click", window, payload), "");
    }
  }
}

}  // namespace
}  // namespace velmora::desktop
